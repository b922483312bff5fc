// Hardware queues through the compute-driver stand-in: the first device start asks the driver's
// version, each device makes its queues by create-queue requests; both pass through the process's
// own `ioctl` (this program defines one, as a tool would), the stand-in answers them, and every
// other request goes on as before.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <map>
#include <mutex>
#include <vector>

#include "child_process.h"
#include "zof/zof_runtime.h"

using zof::test::RunInChild;

namespace {

constexpr int kQueuesPerDevice = 4;

struct CreateQueueArgs {
  uint32_t deviceId;
  uint32_t queueId;
};

struct GetVersionArgs {
  uint32_t major;
  uint32_t minor;
};

const unsigned long kGetVersion = _IOR('K', 0x01, GetVersionArgs);
const unsigned long kCreateQueue = _IOWR('K', 0x02, CreateQueueArgs);

bool IsDriverRequest(unsigned long request) { return (request & 0xFF00) == 0x4b00; }
bool IsCreateQueue(unsigned long request) { return (request & 0xFFFF) == 0x4b02; }

// The driver's requests (type 'K') this process made that were answered with success.
struct Seen {
  std::mutex mutex;
  std::vector<int> descriptors;
  std::vector<unsigned long> requests;
  std::map<uint32_t, std::vector<uint32_t>> queuesByDevice;
};

Seen& seen() {
  static Seen record;
  return record;
}

// When set, this program's `ioctl` refuses the driver's requests as a driver in trouble would.
std::atomic<bool> refuseDriverRequests{false};

// A request the C library answers: what the runtime's `ioctl` must pass on unchanged.
std::pair<int, int> DirectResult(int fd, unsigned long request, void* arg) {
  errno = 0;
  int result = static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
  return {result, result < 0 ? errno : 0};
}

std::pair<int, int> Result(int fd, unsigned long request, void* arg) {
  errno = 0;
  int result = ioctl(fd, request, arg);
  return {result, result < 0 ? errno : 0};
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list list;
  va_start(list, request);
  void* arg = va_arg(list, void*);
  va_end(list);
  using IoctlFn = int (*)(int, unsigned long, void*);
  static const auto next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (IsDriverRequest(request) && refuseDriverRequests) {
    errno = EPERM;
    return -1;
  }
  const int result = next(fd, request, arg);
  if (IsDriverRequest(request) && result == 0) {
    Seen& record = seen();
    std::lock_guard lock(record.mutex);
    record.descriptors.push_back(fd);
    record.requests.push_back(request);
    if (IsCreateQueue(request)) {
      const auto* args = static_cast<const CreateQueueArgs*>(arg);
      record.queuesByDevice[args->deviceId].push_back(args->queueId);
    }
  }
  return result;
}

// Starts the current device's execution resources: its first work.
bool StartCurrentDevice() {
  zofStream_t stream = nullptr;
  return zofStreamCreate(&stream) == zofSuccess && zofStreamDestroy(stream) == zofSuccess;
}

size_t RequestsSeen() {
  std::lock_guard lock(seen().mutex);
  return seen().requests.size();
}

TEST_CASE("Each device asks the compute driver for its queues when it starts") {
  const int status = RunInChild({{"ZOF_CPU_DEVICES", "vesk411,vesk411,vesk411"}}, [] {
    if (RequestsSeen() != 0) return 1;
    // Initialisation starts no device: the driver's requests come with a device's first work.
    if (zofInit(0) != zofSuccess || RequestsSeen() != 0) return 2;
    for (int device = 0; device < 3; ++device) {
      if (zofSetDevice(device) != zofSuccess || !StartCurrentDevice()) return 2;
      if (RequestsSeen() != 1 + size_t(device + 1) * kQueuesPerDevice) return 3;
    }
    if (!StartCurrentDevice() || RequestsSeen() != 1 + 3 * kQueuesPerDevice) return 3;
    Seen& record = seen();
    std::lock_guard lock(record.mutex);
    for (size_t i = 0; i < record.requests.size(); ++i) {
      // One descriptor, the driver's; the version first and once, then create-queue requests,
      // each request code with the argument's size in it.
      if (record.descriptors[i] != record.descriptors[0]) return 4;
      if (record.requests[i] != (i == 0 ? kGetVersion : kCreateQueue)) return 5;
    }
    const std::vector<uint32_t> numbered = {0, 1, 2, 3};
    for (uint32_t device = 0; device < 3; ++device)
      if (record.queuesByDevice[device] != numbered) return 6;
    return 0;
  });
  CHECK(status == 0);
}

TEST_CASE("Other requests, and other descriptors, behave as they do without the runtime") {
  const int status = RunInChild({}, [] {
    if (zofInit(0) != zofSuccess || !StartCurrentDevice()) return 1;
    int driver = -1;
    {
      Seen& record = seen();
      std::lock_guard lock(record.mutex);
      if (record.descriptors.empty()) return 2;
      driver = record.descriptors[0];
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return 3;
    int available = 0;
    CreateQueueArgs args{0, 0};
    struct Case {
      int fd;
      unsigned long request;
      void* arg;
    };
    const Case cases[] = {
        {driver, FIONREAD, &available},
        {driver, _IOWR('K', 0x02, uint32_t), &args},  // the same number with another size
        {driver, _IOR('K', 0x01, uint32_t), &args},
        {driver, _IOWR('K', 0x03, CreateQueueArgs), &args},
        {pipeFds[0], FIONREAD, &available},
        {pipeFds[0], kCreateQueue, &args},
        {pipeFds[0], kGetVersion, &args},
        {-1, kCreateQueue, &args},
    };
    for (const Case& c : cases)
      if (Result(c.fd, c.request, c.arg) != DirectResult(c.fd, c.request, c.arg)) return 4;
    // The driver's own requests: answered, and refused without an argument.
    if (Result(driver, kCreateQueue, &args) != std::make_pair(0, 0)) return 5;
    GetVersionArgs version{0, 0};
    if (Result(driver, kGetVersion, &version) != std::make_pair(0, 0) || version.major != 1)
      return 6;
    for (unsigned long request : {kCreateQueue, kGetVersion})
      if (Result(driver, request, nullptr) != std::make_pair(-1, EFAULT)) return 7;
    return 0;
  });
  CHECK(status == 0);
}

TEST_CASE("A driver that refuses its requests is reported once per request, and work still runs") {
  std::string errors;
  const int status = RunInChild(
      {{"ZOF_CPU_DEVICES", "vesk411"}},
      [] {
        refuseDriverRequests = true;
        if (zofInit(0) != zofSuccess || !StartCurrentDevice()) return 1;
        return zofDeviceSynchronize() == zofSuccess ? 0 : 2;
      },
      &errors);
  CHECK(status == 0);
  std::string expected = "zof: the compute driver refused its version query: " +
                         std::string(std::strerror(EPERM)) + "\n";
  for (int queue = 0; queue < kQueuesPerDevice; ++queue)
    expected += "zof: device 0: the compute driver refused hardware queue " +
                std::to_string(queue) + ": " + std::strerror(EPERM) + "\n";
  CHECK(errors == expected);
}
