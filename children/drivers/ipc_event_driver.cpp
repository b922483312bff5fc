// Driver of ipc_event_import_child: this process exports an inter-process event, the child opens
// it from the handle text and records it; this process then sees the child's record complete.
// Wrong handles and command lines must end the child with status 1 and its failure line.
#include <atomic>
#include <cctype>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Starts the child on a fresh exported event, held incomplete here, with the handle text as
// `rewrite` gives it and the further arguments `more`: the child must record the event.
void ExpectChildCompletesEvent(const std::function<std::string(const std::string&)>& rewrite,
                               const std::vector<std::string>& more = {}) {
  ExportedEvent exported;
  exported.recordHeld();
  const std::string text = exported.handleText();
  std::vector<std::string> args{rewrite(text)};
  CAPTURE(args);
  REQUIRE(args[0].size() == text.size());
  args.insert(args.end(), more.begin(), more.end());
  const zof::drivers::ChildRun run = RunChild(kChild, args);
  CHECK(run.status == 0);
  CHECK(run.out.empty());
  CHECK(run.err.empty());
  // Only the child's record can have completed it: this process's own is still held.
  REQUIRE(zofEventQuery(exported.event) == zofSuccess);
  CHECK(zofEventSynchronize(exported.event) == zofSuccess);
}

// The handle text with byte `byte` written as `pair`.
std::string WithPair(std::string text, size_t byte, const std::string& pair) {
  return text.replace(2 * byte, 2, pair);
}

// The first byte whose pair in the handle text `pair` accepts; the test needs one.
size_t FirstByte(const std::string& text, const std::function<bool(char, char)>& pair) {
  for (size_t byte = 0; byte < text.size() / 2; ++byte)
    if (pair(text[2 * byte], text[2 * byte + 1])) return byte;
  FAIL("no byte of the handle " << text << " fits");
  return 0;
}

std::string UpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

TEST_CASE("The child records the exported event, and the exporting process sees it complete") {
  // The device argument: none, a device, and text that is no number (device 0).
  for (const std::vector<std::string>& device :
       {std::vector<std::string>{}, std::vector<std::string>{"1"},
        std::vector<std::string>{"abc"}}) {
    CAPTURE(device);
    ExpectChildCompletesEvent([](const std::string& text) { return text; }, device);
  }
}

TEST_CASE("Handle text in either case, or with a pair of a digit and z, still opens the event") {
  SECTION("upper case") {
    ExpectChildCompletesEvent([](const std::string& text) {
      REQUIRE(UpperCase(text) != text);
      return UpperCase(text);
    });
  }
  SECTION("mixed case") {
    ExpectChildCompletesEvent([](const std::string& text) {
      // Every other letter in upper case: both cases stand in the text.
      std::string mixed = text;
      bool upper = true;
      for (char& c : mixed) {
        if (!std::isalpha(static_cast<unsigned char>(c))) continue;
        if (upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        upper = !upper;
      }
      REQUIRE(mixed != text);
      REQUIRE(mixed != UpperCase(text));
      return mixed;
    });
  }
  SECTION("a byte from 1 to 9 written as its digit and z") {
    ExpectChildCompletesEvent([](const std::string& text) {
      const size_t byte =
          FirstByte(text, [](char high, char low) { return high == '0' && low >= '1' && low <= '9'; });
      return WithPair(text, byte, std::string(1, text[2 * byte + 1]) + "z");
    });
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
  exported.recordHeld();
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
  // No child recorded the event: this process's own record is still held.
  CHECK(zofEventQuery(exported.event) == zofErrorNotReady);
  zofGetLastError();
}

TEST_CASE("Handles that are no handle, or of a destroyed event, make the child fail cleanly") {
  std::string destroyed;
  {
    ExportedEvent gone;
    destroyed = gone.handleText();
  }
  // The pair 5z is the byte 5: in place of a zero byte of a live event's handle, a wrong handle.
  ExportedEvent live;
  const std::string liveText = live.handleText();
  const size_t zeroByte = FirstByte(liveText, [](char high, char low) {
    return high == '0' && low == '0';
  });
  struct Case {
    const char* what;
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"all zero", std::string(128, '0'), kOpenFailed + "invalid argument (1)\n"},
      {"not hexadecimal", std::string(128, 'z'), kOpenFailed + "invalid argument (1)\n"},
      {"a zero byte written as 5z", WithPair(liveText, zeroByte, "5z"),
       kOpenFailed + "invalid argument (1)\n"},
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
