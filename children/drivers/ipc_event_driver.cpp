// Driver of ipc_event_import_child: this process exports an inter-process event, the child opens
// it from the handle text and records it; this process then sees the child's record complete.
// Wrong handles and command lines must end the child with status 1 and its failure line.
#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "child_run.h"
#include "zof/zof_runtime.h"

using zof::drivers::RunChild;

namespace {

const std::string kChild = ZOF_CHILD_PROGRAM;
const std::string kOpenFailed = "child: dynIpcOpenEventHandle(&event, handle) failed with ";

std::string HandleText(const zofIpcEventHandle_t& handle) {
  std::string text;
  char pair[3];
  for (char byte : handle.reserved) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(byte));
    text += pair;
  }
  return text;
}

// An inter-process event of this process, with the stream it can be held on.
struct ExportedEvent {
  zofEvent_t event = nullptr;
  zofStream_t stream = nullptr;
  std::atomic<bool> open{false};

  ExportedEvent() {
    REQUIRE(zofEventCreateWithFlags(&event, zofEventInterprocess | zofEventDisableTiming) ==
            zofSuccess);
    REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  }
  ~ExportedEvent() {
    open = true;
    zofStreamSynchronize(stream);
    zofStreamDestroy(stream);
    zofEventDestroy(event);
  }

  std::string handleText() const {
    zofIpcEventHandle_t handle{};
    REQUIRE(zofIpcGetEventHandle(&handle, event) == zofSuccess);
    return HandleText(handle);
  }

  // Records the event here behind work that waits until the destructor: it stays incomplete
  // unless a later record, from whichever process, completes.
  void recordHeld() {
    auto wait = [](void* flag) {
      while (!static_cast<std::atomic<bool>*>(flag)->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    REQUIRE(zofLaunchHostFunc(stream, wait, &open) == zofSuccess);
    REQUIRE(zofEventRecord(event, stream) == zofSuccess);
    REQUIRE(zofEventQuery(event) == zofErrorNotReady);
    zofGetLastError();
  }
};

}  // namespace

TEST_CASE("The child records the exported event, and the exporting process sees it complete") {
  // The device argument: none, a device, and text that is no number (device 0).
  for (const std::vector<std::string>& device :
       {std::vector<std::string>{}, std::vector<std::string>{"1"},
        std::vector<std::string>{"abc"}}) {
    CAPTURE(device);
    ExportedEvent exported;
    exported.recordHeld();
    std::vector<std::string> args{exported.handleText()};
    args.insert(args.end(), device.begin(), device.end());
    const zof::drivers::ChildRun run = RunChild(kChild, args);
    CHECK(run.status == 0);
    CHECK(run.out.empty());
    CHECK(run.err.empty());
    // Only the child's record can have completed it: this process's own is still held.
    REQUIRE(zofEventQuery(exported.event) == zofSuccess);
    CHECK(zofEventSynchronize(exported.event) == zofSuccess);
  }
}

TEST_CASE("The child refuses a device the runtime does not have") {
  ExportedEvent exported;
  const zof::drivers::ChildRun run = RunChild(kChild, {exported.handleText(), "7"});
  CHECK(run.status == 1);
  CHECK(run.out ==
        "child: zofSetDevice(std::atoi(argv[2])) failed with invalid device ordinal (101)\n");
}

TEST_CASE("A handle with any byte changed opens nothing") {
  ExportedEvent exported;
  const std::string text = exported.handleText();
  for (size_t byte = 0; byte < text.size() / 2; ++byte) {
    std::string forged = text;
    forged[2 * byte] = forged[2 * byte] == '0' ? '8' : '0';  // flips the byte's high bits
    CAPTURE(byte, forged);
    const zof::drivers::ChildRun run = RunChild(kChild, {forged});
    CHECK(run.status == 1);
    CHECK(run.out.starts_with(kOpenFailed));
    CHECK(run.out.find('\n') == run.out.size() - 1);
  }
  CHECK(zofEventQuery(exported.event) == zofSuccess);
}

TEST_CASE("Handles that are no handle, or of a destroyed event, make the child fail cleanly") {
  std::string destroyed;
  {
    ExportedEvent gone;
    destroyed = gone.handleText();
  }
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"all zero", std::string(128, '0'), kOpenFailed + "invalid argument (1)\n"},
      {"not hexadecimal", std::string(128, 'z'), kOpenFailed + "invalid argument (1)\n"},
      {"a destroyed event's", destroyed, kOpenFailed + "invalid resource handle (400)\n"},
      {"127 characters", destroyed.substr(1), "child: malformed IPC handle argument\n"},
      {"129 characters", destroyed + "0", "child: malformed IPC handle argument\n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const zof::drivers::ChildRun run = RunChild(kChild, {c.text});
    CHECK(run.status == 1);
    CHECK(run.out == c.line);
    CHECK(run.err.empty());
  }
}

TEST_CASE("Wrong command lines give the usage line") {
  const std::string usage = "child: usage: " + kChild + " <handle-hex> [device-id]\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"00", "0", "extra"}}) {
    CAPTURE(args);
    const zof::drivers::ChildRun run = RunChild(kChild, args);
    CHECK(run.status == 1);
    CHECK(run.out == usage);
  }
}
