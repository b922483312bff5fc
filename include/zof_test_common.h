// Checks of runtime calls for test sources: ZOF_CHECK on the test thread, ZOF_CHECK_ERROR for
// expected failures, ZOF_CHECK_THREAD with ZOF_CHECK_THREAD_FINALIZE for worker threads, and
// ZOF_SKIP_TEST. Every failure message reads the same way in every program.
#pragma once

#include <catch2/catch_test_macros.hpp>
#include <cstdio>

#include "zof/zof_runtime.h"
#include "zof_test_context.h"
#include "zof_test_params.h"

// zofErrorPeerAccessAlreadyEnabled counts as success: enabling access twice is harmless.
#define ZOF_CHECK(call)                                                                       \
  {                                                                                           \
    const zofError_t zofCheckResult = (call);                                                 \
    if (zofCheckResult != zofSuccess && zofCheckResult != zofErrorPeerAccessAlreadyEnabled) { \
      INFO("Error: " << zofGetErrorString(zofCheckResult)                                     \
                     << "\n    Code: " << static_cast<int>(zofCheckResult)                    \
                     << "\n    Str: " << #call << "\n    In File: " << __FILE__               \
                     << "\n    At line: " << __LINE__);                                       \
      REQUIRE(false);                                                                         \
    }                                                                                         \
  }

#define ZOF_CHECK_ERROR(call, expected)                                                      \
  {                                                                                          \
    const zofError_t localError = (call);                                                    \
    INFO("Matching Errors: "                                                                 \
         << "\n    Expected Error: " << zofGetErrorString(expected)                          \
         << "\n    Expected Code: " << static_cast<int>(expected) << "\n"                    \
         << "                  Actual Error:   " << zofGetErrorString(localError)            \
         << "\n    Actual Code:   " << static_cast<int>(localError) << "\nStr: " << #call    \
         << "\n    In File: " << __FILE__ << "\n    At line: " << __LINE__);                 \
    REQUIRE(localError == expected);                                                         \
  }

// The marker is flushed so that it precedes the skip even when standard output is a pipe.
#define ZOF_SKIP_TEST(reason)            \
  {                                      \
    std::printf("ZOF_SKIP_THIS_TEST\n"); \
    std::fflush(stdout);                 \
    SKIP(reason);                        \
  }

// Worker threads only, inside a function returning void: once any worker recorded a bad
// result the remaining checks return without making their call.
#define ZOF_CHECK_THREAD(call)                                                          \
  {                                                                                     \
    if (TestContext::get().hasErrorOccured()) return;                                   \
    const zofError_t zofThreadResult = (call);                                          \
    TestContext::get().addResults(                                                      \
        ZCResult(__LINE__, __FILE__, zofThreadResult, #call, true));                    \
  }

// Test thread only, after every worker using ZOF_CHECK_THREAD has been joined.
#define ZOF_CHECK_THREAD_FINALIZE() \
  { TestContext::get().finalizeResults(); }

inline bool isQuickLevel() { return TestParameterStore::instance().currentTestLevel == "level_0"; }

namespace ZofTest {
namespace SkipReason {
inline constexpr char kManagedMemoryUnsupported[] = "GPU does not support managed memory.";
}  // namespace SkipReason

// Whether device ordinal `device` supports managed memory; a failed query fails the test case.
inline bool isManagedMemorySupportedOnDevice(int device) {
  int managed = 0;
  ZOF_CHECK(zofDeviceGetAttribute(&managed, zofDeviceAttributeManagedMemory, device));
  return managed != 0;
}
}  // namespace ZofTest
