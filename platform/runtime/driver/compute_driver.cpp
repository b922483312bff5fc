// The compute-driver stand-in and the library's exported `ioctl`: version queries and create-queue
// requests on the stand-in's descriptor are answered here; every other request goes on to the
// next `ioctl` in the process (the C library's, or whatever the program put in between).
#include "driver/compute_driver.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>

namespace zof::rt {
namespace {

std::atomic<int> standInDescriptor{-1};

struct QueueNumbers {
  std::mutex mutex;
  std::map<uint32_t, uint32_t> nextByDevice;
};

QueueNumbers& queueNumbers() {
  static auto* numbers = new QueueNumbers;  // requests may come during static destruction
  return *numbers;
}

int answerGetVersion(void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  *static_cast<GetVersionArgs*>(arg) = {kDriverMajorVersion, kDriverMinorVersion};
  return 0;
}

int answerCreateQueue(void* arg) {
  if (arg == nullptr) {
    errno = EFAULT;
    return -1;
  }
  auto* args = static_cast<CreateQueueArgs*>(arg);
  QueueNumbers& numbers = queueNumbers();
  std::lock_guard lock(numbers.mutex);
  args->queueId = numbers.nextByDevice[args->deviceId]++;
  return 0;
}

}  // namespace

int computeDriverDescriptor() {
  static const int descriptor = [] {
    int fd = memfd_create("zof-compute-driver", MFD_CLOEXEC);
    standInDescriptor.store(fd);
    return fd;
  }();
  return descriptor;
}

}  // namespace zof::rt

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request,
                                                            ...) noexcept {
  va_list list;
  va_start(list, request);
  void* arg = va_arg(list, void*);
  va_end(list);
  const int standIn = zof::rt::standInDescriptor.load();
  if (standIn >= 0 && fd == standIn) {
    if (request == zof::rt::kGetVersionRequest) return zof::rt::answerGetVersion(arg);
    if (request == zof::rt::kCreateQueueRequest) return zof::rt::answerCreateQueue(arg);
  }
  using IoctlFn = int (*)(int, unsigned long, ...);
  static const auto next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, request, arg);
}
