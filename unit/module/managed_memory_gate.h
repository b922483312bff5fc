// The managed-memory gates of the module tests: a test case that needs managed memory skips
// itself, with the harness's reason, before it does anything else.
#pragma once

#include "zof_test_common.h"

// Skips unless every one of the `numDevices` devices supports managed memory.
inline void RequireManagedMemoryOnEveryDevice(int numDevices) {
  for (int i = 0; i < numDevices; ++i) {
    if (!ZofTest::isManagedMemorySupportedOnDevice(i)) {
      ZOF_SKIP_TEST(ZofTest::SkipReason::kManagedMemoryUnsupported);
    }
  }
}

// Skips unless the current device supports managed memory.
inline void RequireManagedMemoryOnCurrentDevice() {
  int current_device_ = 0;
  ZOF_CHECK(zofGetDevice(&current_device_));
  if (!ZofTest::isManagedMemorySupportedOnDevice(current_device_)) {
    ZOF_SKIP_TEST(ZofTest::SkipReason::kManagedMemoryUnsupported);
  }
}
