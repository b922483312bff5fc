// Shared device helpers of the harness.
#pragma once

#include "zof/zof_runtime.h"
#include "zof_test_common.h"

// Device wall-clock ticks per microsecond on the current device, at least 1: the unit of the
// spin-waiting kernels. Asks the runtime on every call; test thread only.
inline unsigned long long SpinTicksPerUs() {
  int device = 0;
  ZOF_CHECK(zofGetDevice(&device));
  int clock_khz = 0;
  ZOF_CHECK(zofDeviceGetAttribute(&clock_khz, zofDeviceAttributeWallClockRate, device));
  const unsigned long long ticksPerUs = static_cast<unsigned long long>(clock_khz) / 1000;
  return ticksPerUs == 0 ? 1 : ticksPerUs;
}

// The harness kernel that every program carries: writes `val` into element
// threadIdx.x + blockIdx.x * blockDim.x of `Ad`, one element per thread, no bounds check.
__global__ void Set(int* Ad, int val);
