// Inter-process events: records made in either process are seen by the other, handles are
// validated as outside input, and the shared objects are private and removed with the event.
// Every runtime call runs in forked children, so each process meets a fresh runtime.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "zof/zof_runtime.h"

using zof::test::RunInChild;
using zof::test::StartChild;
using zof::test::WaitChild;

namespace {

// In a forked child: names a failed expectation on standard error and ends the body with 1.
#define CHILD_EXPECT(condition)                                                   \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      return 1;                                                                   \
    }                                                                             \
  } while (0)

constexpr unsigned kIpcFlags = zofEventInterprocess | zofEventDisableTiming;

// One direction of lines between two processes. Each process closes the end it does not use,
// so that a reader sees the end of the channel, not a hang, when the writer is gone.
struct Channel {
  int fds[2] = {-1, -1};
  Channel() { REQUIRE(pipe(fds) == 0); }
  ~Channel() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fds[end] >= 0) close(fds[end]);
    fds[end] = -1;
  }
  void forReading() { closeEnd(1); }
  void forWriting() { closeEnd(0); }
  void send(const std::string& line) const {
    std::string text = line + "\n";
    (void)!write(fds[1], text.data(), text.size());
  }
  std::string receive() const {
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
};

std::string ToText(const zofIpcEventHandle_t& handle) {
  return std::string(handle.reserved, sizeof handle.reserved);
}

zofIpcEventHandle_t FromText(const std::string& text) {
  zofIpcEventHandle_t handle{};
  text.copy(handle.reserved, sizeof handle.reserved);
  return handle;
}

// Hex on the wire: a handle may hold newlines.
std::string Hex(const std::string& bytes) {
  std::string text;
  char pair[3];
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

std::string Unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The shared-memory objects of process `pid`.
std::vector<std::string> ObjectsOf(pid_t pid) {
  const std::string prefix = "zof-event-" + std::to_string(pid) + "-";
  std::vector<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name).starts_with(prefix)) names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

void WaitOn(void* flag) {
  while (!static_cast<std::atomic<bool>*>(flag)->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST_CASE("Records of an inter-process event in either process are seen by the other") {
  Channel toImporter, toExporter;
  pid_t exporter = StartChild({}, [&] {
    toImporter.forWriting();
    toExporter.forReading();
    zofEvent_t event = nullptr;
    zofStream_t held = nullptr, waiting = nullptr;
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    CHILD_EXPECT(zofStreamCreate(&held) == zofSuccess);
    CHILD_EXPECT(zofStreamCreateWithFlags(&waiting, zofStreamNonBlocking) == zofSuccess);
    // Recorded here behind held work: complete only once a later record completes.
    std::atomic<bool> open{false};
    CHILD_EXPECT(zofLaunchHostFunc(held, WaitOn, &open) == zofSuccess);
    CHILD_EXPECT(zofEventRecord(event, held) == zofSuccess);
    CHILD_EXPECT(zofEventQuery(event) == zofErrorNotReady);
    zofIpcEventHandle_t handle{};
    CHILD_EXPECT(zofIpcGetEventHandle(&handle, event) == zofSuccess);
    toImporter.send(Hex(ToText(handle)));

    CHILD_EXPECT(toExporter.receive() == "recorded");
    CHILD_EXPECT(zofEventQuery(event) == zofSuccess);
    toImporter.send("again");
    CHILD_EXPECT(toExporter.receive() == "held");
    CHILD_EXPECT(zofEventQuery(event) == zofErrorNotReady);
    std::atomic<bool> passed{false};
    CHILD_EXPECT(zofStreamWaitEvent(waiting, event, 0) == zofSuccess);
    CHILD_EXPECT(zofLaunchHostFunc(waiting, [](void* flag) {
                   static_cast<std::atomic<bool>*>(flag)->store(true);
                 }, &passed) == zofSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CHILD_EXPECT(!passed);
    toImporter.send("release");
    CHILD_EXPECT(zofEventSynchronize(event) == zofSuccess);
    CHILD_EXPECT(zofStreamSynchronize(waiting) == zofSuccess);
    CHILD_EXPECT(passed);
    open = true;
    CHILD_EXPECT(zofStreamSynchronize(held) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  pid_t importer = StartChild({}, [&] {
    toImporter.forReading();
    toExporter.forWriting();
    zofEvent_t event = nullptr;
    zofStream_t stream = nullptr;
    CHILD_EXPECT(zofIpcOpenEventHandle(&event, FromText(Unhex(toImporter.receive()))) ==
                 zofSuccess);
    CHILD_EXPECT(zofStreamCreate(&stream) == zofSuccess);
    CHILD_EXPECT(zofEventRecord(event, stream) == zofSuccess);
    CHILD_EXPECT(zofStreamSynchronize(stream) == zofSuccess);
    toExporter.send("recorded");
    CHILD_EXPECT(toImporter.receive() == "again");
    // Recorded again behind work that waits for the exporter's word.
    CHILD_EXPECT(zofLaunchHostFunc(stream, [](void* channel) {
                   static_cast<Channel*>(channel)->receive();
                 }, &toImporter) == zofSuccess);
    CHILD_EXPECT(zofEventRecord(event, stream) == zofSuccess);
    toExporter.send("held");
    CHILD_EXPECT(zofStreamSynchronize(stream) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  for (Channel* channel : {&toImporter, &toExporter}) {
    channel->closeEnd(0);
    channel->closeEnd(1);
  }
  CHECK(WaitChild(exporter) == 0);
  CHECK(WaitChild(importer) == 0);
}

TEST_CASE("Handles are checked: what is not one, or names nothing live, opens nothing") {
  const int status = RunInChild({}, [] {
    CHILD_EXPECT(zofEventCreateWithFlags(nullptr, kIpcFlags) == zofErrorInvalidValue);
    zofEvent_t event = nullptr, plain = nullptr, gone = nullptr;
    CHILD_EXPECT(zofEventCreateWithFlags(&event, zofEventInterprocess) == zofErrorInvalidValue);
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    CHILD_EXPECT(zofEventCreate(&plain) == zofSuccess);
    CHILD_EXPECT(zofEventCreateWithFlags(&gone, kIpcFlags) == zofSuccess);
    zofIpcEventHandle_t handle{}, goneHandle{};
    CHILD_EXPECT(zofIpcGetEventHandle(&handle, event) == zofSuccess);
    CHILD_EXPECT(zofIpcGetEventHandle(&goneHandle, gone) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(gone) == zofSuccess);
    CHILD_EXPECT(zofIpcGetEventHandle(nullptr, event) == zofErrorInvalidValue);
    CHILD_EXPECT(zofIpcGetEventHandle(&handle, plain) == zofErrorInvalidValue);
    CHILD_EXPECT(zofIpcGetEventHandle(&handle, gone) == zofErrorInvalidHandle);
    CHILD_EXPECT(zofIpcOpenEventHandle(nullptr, handle) == zofErrorInvalidValue);

    const auto untouched = reinterpret_cast<zofEvent_t>(0x10);
    auto open = [&](const zofIpcEventHandle_t& candidate) {
      zofEvent_t opened = untouched;
      zofError_t error = zofIpcOpenEventHandle(&opened, candidate);
      return error != zofSuccess && opened != untouched ? zofErrorUnknown : error;
    };
    CHILD_EXPECT(open(zofIpcEventHandle_t{}) == zofErrorInvalidValue);
    CHILD_EXPECT(open(goneHandle) == zofErrorInvalidHandle);
    for (size_t byte = 0; byte < sizeof handle.reserved; ++byte) {
      for (unsigned char flip : {0x01, 0x80}) {
        zofIpcEventHandle_t forged = handle;
        forged.reserved[byte] = static_cast<char>(forged.reserved[byte] ^ flip);
        const zofError_t error = open(forged);
        if (error != zofErrorInvalidValue && error != zofErrorInvalidHandle) {
          std::fprintf(stderr, "byte %zu flipped by 0x%02x: %d\n", byte, flip, error);
          return 1;
        }
      }
    }
    // The genuine handle opens in this process too, and its records reach the original.
    zofEvent_t opened = nullptr;
    CHILD_EXPECT(zofIpcOpenEventHandle(&opened, handle) == zofSuccess);
    CHILD_EXPECT(zofEventRecord(opened, nullptr) == zofSuccess);
    CHILD_EXPECT(zofEventSynchronize(event) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(opened) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  CHECK(status == 0);
}

TEST_CASE("A handle of a process that is gone is refused, though its object is left") {
  Channel handles;
  pid_t creator = StartChild({}, [&] {
    handles.forWriting();
    zofEvent_t event = nullptr;
    zofIpcEventHandle_t handle{};
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    CHILD_EXPECT(zofIpcGetEventHandle(&handle, event) == zofSuccess);
    handles.send(Hex(ToText(handle)));
    return 0;  // ends without exit handlers: as a crash would, it leaves the object behind
  });
  handles.forReading();
  const std::string handle = Unhex(handles.receive());
  REQUIRE(WaitChild(creator) == 0);
  const std::vector<std::string> left = ObjectsOf(creator);
  CHECK(left.size() == 1);
  const int status = RunInChild({}, [&] {
    zofEvent_t event = nullptr;
    CHILD_EXPECT(zofIpcOpenEventHandle(&event, FromText(handle)) == zofErrorInvalidHandle);
    return 0;
  });
  CHECK(status == 0);
  for (const std::string& name : left) shm_unlink(("/" + name).c_str());
}

TEST_CASE("The shared object is the owner's only, and goes with the event or the process") {
  Channel names;
  const int status = RunInChild({}, [&] {
    names.forWriting();
    zofEvent_t event = nullptr, opened = nullptr;
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    const std::vector<std::string> objects = ObjectsOf(getpid());
    CHILD_EXPECT(objects.size() == 1);
    struct stat status{};
    CHILD_EXPECT(stat(("/dev/shm/" + objects[0]).c_str(), &status) == 0);
    CHILD_EXPECT((status.st_mode & 07777) == (S_IRUSR | S_IWUSR));
    CHILD_EXPECT(status.st_uid == geteuid());
    // Closing an opened copy leaves the object; destroying the event removes it.
    zofIpcEventHandle_t handle{};
    CHILD_EXPECT(zofIpcGetEventHandle(&handle, event) == zofSuccess);
    CHILD_EXPECT(zofIpcOpenEventHandle(&opened, handle) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(opened) == zofSuccess);
    CHILD_EXPECT(ObjectsOf(getpid()).size() == 1);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    CHILD_EXPECT(ObjectsOf(getpid()).empty());
    // An event never destroyed goes when the process exits.
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    CHILD_EXPECT(ObjectsOf(getpid()).size() == 1);
    names.send(std::to_string(getpid()));
    std::exit(0);
  });
  CHECK(status == 0);
  names.forReading();
  const std::string child = names.receive();
  REQUIRE(!child.empty());
  CHECK(ObjectsOf(std::stoi(child)).empty());
}
