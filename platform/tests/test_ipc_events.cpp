// Inter-process events: records made in either process are seen by the other, handles are
// validated as outside input, and the shared objects are private and removed with the event, or
// after their process is gone. Every runtime call runs in forked children, so each process meets
// a fresh runtime.
#include <dirent.h>
#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "stream_test_support.h"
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

// Removes what a failed test left of process `pid`.
void RemoveObjectsOf(pid_t pid) {
  for (const std::string& name : ObjectsOf(pid)) shm_unlink(("/" + name).c_str());
}

// The state letter of the process or thread whose /proc folder is `folder` ('S' asleep, 'Z' ended
// but not reaped), or 0.
char StateOf(const std::string& folder) {
  std::ifstream file(folder + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// True when thread `tid` of this process sleeps.
bool Asleep(pid_t tid) { return StateOf("/proc/self/task/" + std::to_string(tid)) == 'S'; }

// Waits until `done()` holds, at most ten seconds.
template <class Done>
bool Eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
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
    // The handle's layout: a changed byte of its form is a malformed handle, a changed byte of
    // the identity it names is a handle of nothing live.
    struct Field {
      const char* name;
      size_t first, last;
      zofError_t expected;
    };
    const Field fields[] = {
        {"magic", 0, 3, zofErrorInvalidValue},
        {"version", 4, 5, zofErrorInvalidValue},
        {"reserved", 6, 7, zofErrorInvalidValue},
        {"process id", 8, 11, zofErrorInvalidHandle},
        {"reserved", 12, 15, zofErrorInvalidValue},
        {"process start", 16, 23, zofErrorInvalidHandle},
        {"serial", 24, 31, zofErrorInvalidHandle},
        {"nonce", 32, 47, zofErrorInvalidHandle},
        {"padding", 48, 63, zofErrorInvalidValue},
    };
    static_assert(sizeof handle.reserved == 64);
    for (const Field& field : fields) {
      for (size_t byte = field.first; byte <= field.last; ++byte) {
        // The changed byte is never zero, so no field (process id, serial, nonce) becomes zero.
        const auto original = static_cast<unsigned char>(handle.reserved[byte]);
        const unsigned char flip = original == 0x80 ? 0x01 : 0x80;
        zofIpcEventHandle_t forged = handle;
        forged.reserved[byte] = static_cast<char>(original ^ flip);
        const zofError_t error = open(forged);
        if (error != field.expected) {
          std::fprintf(stderr, "%s byte %zu flipped by 0x%02x: %d, not %d\n", field.name, byte,
                       flip, error, field.expected);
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

namespace {

// A child that exports an event: it sends the handle and waits for a line. Then it destroys the
// event and returns, or with `leave`, ends without exit handlers: as a crash would, it leaves
// the object behind. Tests count its object while it lives: once it is gone, any process that
// exports (another test program running beside this one, say) may remove what it left.
struct Exporter {
  Channel handles, end;
  pid_t pid = -1;

  explicit Exporter(bool leave) {
    pid = StartChild({}, [&] {
      handles.forWriting();
      end.forReading();
      zofEvent_t event = nullptr;
      zofIpcEventHandle_t handle{};
      CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
      CHILD_EXPECT(zofIpcGetEventHandle(&handle, event) == zofSuccess);
      handles.send(Hex(ToText(handle)));
      end.receive();
      if (!leave) CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
      return 0;
    });
    handles.forReading();
    end.forWriting();
  }
  std::string handle() const { return Unhex(handles.receive()); }
  int finish() const {
    end.send("end");
    return WaitChild(pid);
  }
};

}  // namespace

TEST_CASE("A handle of a process that is gone is refused, and its object removed") {
  // Gone is gone once the kernel has ended the process, whether or not its parent reaped it.
  struct Case {
    const char* ending;
    bool killed, reaped;
  };
  const Case cases[] = {{"exited, reaped", false, true},
                        {"killed, not reaped yet", true, false},
                        {"exited, not reaped yet", false, false}};
  for (const Case& c : cases) {
    CAPTURE(c.ending);
    Exporter creator(/*leave=*/true);
    const std::string handle = creator.handle();
    CHECK(ObjectsOf(creator.pid).size() == 1);
    const int endStatus = c.killed ? 128 + SIGKILL : 0;
    if (c.killed)
      kill(creator.pid, SIGKILL);
    else
      creator.end.send("end");
    if (c.reaped)
      CHECK(WaitChild(creator.pid) == endStatus);
    else
      REQUIRE(Eventually([&] { return StateOf("/proc/" + std::to_string(creator.pid)) == 'Z'; }));
    const int status = RunInChild({}, [&] {
      zofEvent_t event = nullptr;
      CHILD_EXPECT(zofIpcOpenEventHandle(&event, FromText(handle)) == zofErrorInvalidHandle);
      return 0;
    });
    CHECK(status == 0);
    CHECK(ObjectsOf(creator.pid).empty());
    if (!c.reaped) CHECK(WaitChild(creator.pid) == endStatus);
    RemoveObjectsOf(creator.pid);
  }
}

TEST_CASE("An exporter killed at any step of its export leaves no object behind") {
  // Each row kills the exporter (with SIGSYS, which nothing catches) at one system call of the
  // export, once the runtime is up.
  struct Step {
    const char* name;
    int call;
    std::optional<scmp_arg_cmp> argument;
  };
  const Step steps[] = {
      {"taking the lock", SCMP_SYS(fcntl), scmp_arg_cmp{1, SCMP_CMP_EQ, F_OFD_SETLK, 0}},
      {"setting the mode", SCMP_SYS(fchmod), std::nullopt},
      {"sizing", SCMP_SYS(ftruncate), std::nullopt},
      {"mapping, right after sizing", SCMP_SYS(mmap),
       scmp_arg_cmp{3, SCMP_CMP_MASKED_EQ, MAP_SHARED, MAP_SHARED}},
      {"naming", SCMP_SYS(linkat), std::nullopt},
  };
  for (const Step& step : steps) {
    CAPTURE(step.name);
    const pid_t exporter = StartChild({}, [&] {
      int devices = 0;
      CHILD_EXPECT(zofGetDeviceCount(&devices) == zofSuccess);
      scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
      CHILD_EXPECT(filter != nullptr);
      const bool loaded =
          (step.argument ? seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, step.call, 1,
                                            *step.argument)
                         : seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, step.call, 0)) == 0 &&
          seccomp_load(filter) == 0;
      seccomp_release(filter);
      CHILD_EXPECT(loaded);
      zofEvent_t event = nullptr;
      CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
      return 0;
    });
    CHECK(WaitChild(exporter) == 128 + SIGSYS);
    CHECK(ObjectsOf(exporter).empty());
    RemoveObjectsOf(exporter);
  }
}

TEST_CASE("The next export removes every object that nobody holds") {
  // What an export interrupted by an older runtime may have left: objects that are empty or
  // zero-filled. A FIFO under such a name is not ours to remove, and must not stall the export.
  struct Planted {
    const char* kind;
    std::string bytes;
    bool removed;
  };
  const Planted planted[] = {{"empty", "", true},
                             {"zero-filled", std::string(4096, '\0'), true},
                             {"of other bytes", std::string(100, 'x'), true},
                             {"FIFO", "", false}};
  const std::string prefix = "/dev/shm/zof-event-" + std::to_string(getpid()) + "-0-";
  for (const Planted& object : planted) {
    const std::string path = prefix + object.kind;
    if (object.removed) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      REQUIRE(fd >= 0);
      CHECK(write(fd, object.bytes.data(), object.bytes.size()) == ssize_t(object.bytes.size()));
      close(fd);
    } else {
      REQUIRE(mkfifo(path.c_str(), 0600) == 0);
    }
  }
  const int nextExport = RunInChild({}, [] {
    zofEvent_t event = nullptr;
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  CHECK(nextExport == 0);
  for (const Planted& object : planted) {
    CAPTURE(object.kind);
    const std::string path = prefix + object.kind;
    CHECK(access(path.c_str(), F_OK) == (object.removed ? -1 : 0));
    unlink(path.c_str());
  }
}

TEST_CASE("The next export removes the objects of exporters that are gone, never a live one's") {
  // Two exporters end without removing their objects: one killed, one leaving without exit
  // handlers. A process cleans up when it starts exporting, so all have exported before any
  // ends.
  Exporter live(/*leave=*/false), killed(/*leave=*/true), ended(/*leave=*/true);
  const std::string handle = live.handle();
  killed.handle();
  ended.handle();
  for (const Exporter* exporter : {&live, &killed, &ended})
    CHECK(ObjectsOf(exporter->pid).size() == 1);
  kill(killed.pid, SIGKILL);
  CHECK(WaitChild(killed.pid) == 128 + SIGKILL);
  CHECK(ended.finish() == 0);

  const int nextExport = RunInChild({}, [] {
    zofEvent_t event = nullptr;
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  CHECK(nextExport == 0);
  CHECK(ObjectsOf(killed.pid).empty());
  CHECK(ObjectsOf(ended.pid).empty());
  CHECK(ObjectsOf(live.pid).size() == 1);
  // The live exporter's event still works across processes.
  const int importer = RunInChild({}, [&] {
    zofEvent_t event = nullptr;
    CHILD_EXPECT(zofIpcOpenEventHandle(&event, FromText(handle)) == zofSuccess);
    CHILD_EXPECT(zofEventRecord(event, nullptr) == zofSuccess);
    CHILD_EXPECT(zofEventSynchronize(event) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  CHECK(importer == 0);
  CHECK(live.finish() == 0);
  CHECK(ObjectsOf(live.pid).empty());
  for (const Exporter* exporter : {&live, &killed, &ended}) RemoveObjectsOf(exporter->pid);
}

TEST_CASE("A wait on an inter-process event is not ended by an earlier record's completion") {
  const int status = RunInChild({}, [] {
    zofEvent_t event = nullptr;
    zofStream_t first = nullptr, second = nullptr;
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    CHILD_EXPECT(zofStreamCreateWithFlags(&first, zofStreamNonBlocking) == zofSuccess);
    CHILD_EXPECT(zofStreamCreateWithFlags(&second, zofStreamNonBlocking) == zofSuccess);
    // Declared first, so that a failed expectation opens the gates before the waiter is joined.
    std::jthread waiter;
    std::atomic<pid_t> waiterTid{0};
    std::atomic<bool> returned{false};
    zof::test::StreamGate firstGate, secondGate;
    std::atomic<bool> firstDone{false};
    firstGate.hold(first);
    CHILD_EXPECT(zofEventRecord(event, first) == zofSuccess);
    CHILD_EXPECT(zofLaunchHostFunc(first, zof::test::RaiseFlag, &firstDone) == zofSuccess);
    secondGate.hold(second);
    CHILD_EXPECT(zofEventRecord(event, second) == zofSuccess);

    waiter = std::jthread([&] {
      waiterTid = gettid();
      returned = zofEventSynchronize(event) == zofSuccess;
    });
    CHILD_EXPECT(Eventually([&] { return waiterTid != 0 && Asleep(waiterTid); }));
    // The first record's completion wakes the waiter before the flag rises; it must go back to
    // sleep, not return.
    firstGate.open();
    CHILD_EXPECT(Eventually([&] { return firstDone.load(); }));
    CHILD_EXPECT(Eventually([&] { return returned || Asleep(waiterTid); }));
    CHILD_EXPECT(!returned);
    CHILD_EXPECT(zofEventQuery(event) == zofErrorNotReady);
    secondGate.open();
    waiter.join();
    CHILD_EXPECT(returned);
    CHILD_EXPECT(zofEventQuery(event) == zofSuccess);
    CHILD_EXPECT(zofStreamDestroy(first) == zofSuccess);
    CHILD_EXPECT(zofStreamDestroy(second) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  CHECK(status == 0);
}

namespace {

void StoreThreadId(void* tid) { static_cast<std::atomic<pid_t>*>(tid)->store(gettid()); }

// A stream that waits for an event's current record and then marks that it ran. The wait is
// made behind a gate, so that its worker first looks at the event once the test lets it.
struct Waiter {
  zofStream_t stream = nullptr;
  std::atomic<pid_t> worker{0};
  std::atomic<bool> ran{false};
  zof::test::StreamGate gate;

  bool start(zofEvent_t event) {
    return zofStreamCreateWithFlags(&stream, zofStreamNonBlocking) == zofSuccess &&
           zofLaunchHostFunc(stream, StoreThreadId, &worker) == zofSuccess &&
           (gate.hold(stream), zofStreamWaitEvent(stream, event, 0) == zofSuccess) &&
           zofLaunchHostFunc(stream, zof::test::RaiseFlag, &ran) == zofSuccess;
  }
  // Lets the worker look at the event: true when it goes to sleep on it rather than run on.
  bool keepsWaiting() {
    gate.open();
    if (!Eventually([&] { return ran || (worker != 0 && Asleep(worker)); })) return false;
    return !ran;
  }
  bool finishes() { return zofStreamSynchronize(stream) == zofSuccess && ran; }
};

// An event recorded on a stream held back by a gate: the record a waiter captures.
struct HeldRecord {
  zofStream_t held = nullptr, other = nullptr;
  zof::test::StreamGate gate;

  bool record(zofEvent_t event) {
    return zofStreamCreateWithFlags(&held, zofStreamNonBlocking) == zofSuccess &&
           zofStreamCreateWithFlags(&other, zofStreamNonBlocking) == zofSuccess &&
           (gate.hold(held), zofEventRecord(event, held) == zofSuccess);
  }
  // A later record on an idle stream, complete when this returns.
  bool recordLaterAndComplete(zofEvent_t event) {
    return zofEventRecord(event, other) == zofSuccess && zofStreamSynchronize(other) == zofSuccess;
  }
};

}  // namespace

TEST_CASE("A stream's wait lasts until the record it captured completes: later records do not end it") {
  for (const unsigned flags : {unsigned(zofEventDisableTiming), kIpcFlags}) {
    CAPTURE(flags);
    const int status = RunInChild({}, [&] {
      zofEvent_t event = nullptr;
      CHILD_EXPECT(zofEventCreateWithFlags(&event, flags) == zofSuccess);
      HeldRecord recorder;
      Waiter waiter;
      CHILD_EXPECT(recorder.record(event));
      CHILD_EXPECT(waiter.start(event));
      CHILD_EXPECT(recorder.recordLaterAndComplete(event));
      // The event is complete as of its latest record, but the wait is for the held one.
      CHILD_EXPECT(zofEventQuery(event) == zofSuccess);
      CHILD_EXPECT(waiter.keepsWaiting());
      recorder.gate.open();
      CHILD_EXPECT(waiter.finishes());
      CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
      return 0;
    });
    CHECK(status == 0);
  }

  // And with the waiter in another process.
  {
    Channel toWaiter, toRecorder;
    const pid_t recorder = StartChild({}, [&] {
      toWaiter.forWriting();
      toRecorder.forReading();
      zofEvent_t event = nullptr;
      zofIpcEventHandle_t handle{};
      HeldRecord records;
      CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
      CHILD_EXPECT(records.record(event));
      CHILD_EXPECT(zofIpcGetEventHandle(&handle, event) == zofSuccess);
      toWaiter.send(Hex(ToText(handle)));
      CHILD_EXPECT(toRecorder.receive() == "waiting");
      CHILD_EXPECT(records.recordLaterAndComplete(event));
      toWaiter.send("recorded later");
      CHILD_EXPECT(toRecorder.receive() == "still waiting");
      records.gate.open();
      CHILD_EXPECT(zofStreamSynchronize(records.held) == zofSuccess);
      // The event lives until the waiter is done with it.
      CHILD_EXPECT(toRecorder.receive() == "done");
      CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
      return 0;
    });
    const pid_t waiting = StartChild({}, [&] {
      toWaiter.forReading();
      toRecorder.forWriting();
      zofEvent_t event = nullptr;
      Waiter waiter;
      CHILD_EXPECT(zofIpcOpenEventHandle(&event, FromText(Unhex(toWaiter.receive()))) ==
                   zofSuccess);
      CHILD_EXPECT(waiter.start(event));
      toRecorder.send("waiting");
      CHILD_EXPECT(toWaiter.receive() == "recorded later");
      CHILD_EXPECT(waiter.keepsWaiting());
      toRecorder.send("still waiting");
      CHILD_EXPECT(waiter.finishes());
      CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
      toRecorder.send("done");
      return 0;
    });
    for (Channel* channel : {&toWaiter, &toRecorder}) {
      channel->closeEnd(0);
      channel->closeEnd(1);
    }
    CHECK(WaitChild(recorder) == 0);
    CHECK(WaitChild(waiting) == 0);
  }
}

TEST_CASE("A record of an inter-process event that would reuse an incomplete record's slot waits") {
  // An event keeps 1024 records in slots: the 1024th record after one still held waits for it,
  // rather than take its slot and end the waits for it.
  const int status = RunInChild({}, [] {
    // Declared first, so that a failed expectation opens the gates before the thread is joined.
    std::jthread late;
    zofEvent_t event = nullptr;
    CHILD_EXPECT(zofEventCreateWithFlags(&event, kIpcFlags) == zofSuccess);
    HeldRecord recorder;
    Waiter waiter;
    CHILD_EXPECT(recorder.record(event));
    CHILD_EXPECT(waiter.start(event));
    for (int record = 1; record < 1024; ++record)
      CHILD_EXPECT(zofEventRecord(event, recorder.other) == zofSuccess);
    CHILD_EXPECT(zofStreamSynchronize(recorder.other) == zofSuccess);
    std::atomic<pid_t> recordingThread{0};
    std::atomic<bool> recorded{false};
    late = std::jthread([&] {
      recordingThread = gettid();
      recorded = zofEventRecord(event, recorder.other) == zofSuccess;
    });
    CHILD_EXPECT(Eventually([&] { return recorded || Asleep(recordingThread); }));
    CHILD_EXPECT(!recorded);
    CHILD_EXPECT(waiter.keepsWaiting());
    recorder.gate.open();
    late.join();
    CHILD_EXPECT(recorded);
    CHILD_EXPECT(waiter.finishes());
    CHILD_EXPECT(zofStreamSynchronize(recorder.other) == zofSuccess);
    CHILD_EXPECT(zofEventQuery(event) == zofSuccess);
    CHILD_EXPECT(zofEventDestroy(event) == zofSuccess);
    return 0;
  });
  CHECK(status == 0);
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
