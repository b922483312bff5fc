// Process-wide services of the test harness: the test context singleton (platform flags,
// run-time-compiled modules, worker-thread check results), the environment lookup, the
// per-source log switch with TEST_LOG, and the strict last-error flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zof/zof_runtime.h"

// One runtime result recorded by a worker thread, asserted later on the test thread.
struct ZCResult {
  size_t line;
  std::string file;
  zofError_t result;
  std::string call;
  bool conditionsResult;  // false marks the record failed whatever `result` says

  ZCResult(size_t line, std::string file, zofError_t result, std::string call,
           bool conditionsResult)
      : line(line),
        file(std::move(file)),
        result(result),
        call(std::move(call)),
        conditionsResult(conditionsResult) {}
};

class TestContext {
 public:
  struct rtcState {
    zofModule_t module;
    zofFunction_t kernelFunction;
  };

  static TestContext& get();
  static std::string getEnvVar(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
  }

  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;
  // Aborts the process when worker-thread results were recorded and never finalised.
  ~TestContext();

  bool isWindows() const { return p_windows; }
  bool isLinux() const { return p_linux; }
  bool isForeign() const { return foreign; }
  bool isKvor() const { return kvor; }
  std::string currentPath() const;

  // Registry of run-time-compiled modules; test thread only.
  void trackRtcState(std::string name, zofModule_t module, zofFunction_t function);
  zofFunction_t getFunction(std::string name);
  void cleanContext();

  // Worker-thread result store.
  void addResults(ZCResult result);
  bool hasErrorOccured() const { return hasErrorOccured_.load(); }
  void finalizeResults();
  // Called at each test case's start, when no worker of the previous test can be running:
  // results a test left unfinalised are set aside for the exit-time check, so that its error
  // flag cannot make the next test's worker checks skip their calls.
  void startTestCaseResults();

 private:
  TestContext();
  void detectOS();
  void detectPlatform();

  bool p_windows = false;
  bool p_linux = false;
  bool kvor = false;
  bool foreign = false;
  std::unordered_map<std::string, rtcState> compiledKernels;
  std::mutex resultMutex;
  std::vector<ZCResult> results;
  std::atomic<bool> hasErrorOccured_{false};
  size_t abandonedResults_ = 0;  // guarded by resultMutex
};

// Per-source log switch: every source that includes this header reads QX_LOG_ENABLE once.
static bool _log_enable = !TestContext::getEnvVar("QX_LOG_ENABLE").empty();

// printf-style log line followed by one extra line end; arguments are evaluated only when on.
#define TEST_LOG(...)            \
  do {                           \
    if (_log_enable) {           \
      std::printf(__VA_ARGS__);  \
      std::putchar('\n');        \
    }                            \
  } while (0)

// Set by the last-error listener in strict mode; turns a successful run's exit code into 1.
inline std::atomic<bool> g_zofStrictLastErrorFailed{false};
