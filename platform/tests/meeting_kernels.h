// Kernels that only finish when other work really runs at the same time: the blocks of one
// grid, or kernels on two streams. Every wait is bounded, so a platform that serialises them
// fails the test instead of hanging. A test source registers the ones it launches.
#pragma once

#include "zof/zof_device.h"

namespace {

// Raises its own flag, then waits until every block of the grid raised its flag; `met[b]` is 1
// when block b saw all of them.
__global__ void MeetAllBlocks(int* flags, int* met, unsigned long long timeoutTicks) {
  const unsigned blocks = gridDim.x;
  atomicExch(&flags[blockIdx.x], 1);
  const unsigned long long start = wall_clock64();
  unsigned raised = 0;
  while (raised < blocks && wall_clock64() - start < timeoutTicks) {
    raised = 0;
    for (unsigned b = 0; b < blocks; ++b) raised += unsigned(atomicAdd(&flags[b], 0));
    if (raised < blocks) __zof_sleep(10);
  }
  met[blockIdx.x] = raised == blocks;
}

__global__ void WaitForFlag(int* flag, int* sawFlag, unsigned long long timeoutTicks) {
  const unsigned long long start = wall_clock64();
  while (atomicAdd(flag, 0) == 0 && wall_clock64() - start < timeoutTicks) __zof_sleep(10);
  *sawFlag = atomicAdd(flag, 0);
}

__global__ void RaiseFlag(int* flag) { atomicExch(flag, 1); }

}  // namespace
