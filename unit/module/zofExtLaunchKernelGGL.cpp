// The extended launch's events: recorded when the kernel starts and when it has ended, so that
// their elapsed time is the kernel's own, and refused for timing when created without it.
#include "zof_test_common.h"

// Each of the `interval` passes spins, sleeping briefly between reads, until wall_clock64 has
// advanced ticks_per_ms ticks, so the delay is interval times ticks_per_ms ticks; TwoSecKernel
// waits 2000 such units and FourSecKernel 4000.
__device__ __forceinline__ void Delay(uint32_t interval, const uint32_t ticks_per_ms) {
  while (interval--) {
    uint64_t start = wall_clock64();
    while (wall_clock64() - start < ticks_per_ms) {
      __zof_sleep(10);
    }
  }
}

__global__ void TwoSecKernel(int clockrate) { Delay(2000, clockrate); }

__global__ void FourSecKernel(int clockrate) { Delay(4000, clockrate); }

namespace {

bool KernelTimeExecution() {
  bool testStatus = true;
  zofStream_t stream1;
  zofEvent_t start_event1, end_event1, start_event2, end_event2;
  float time_4sec, time_2sec;
  int clkRate = 0;
  // Upper bounds only, compared with the elapsed times: a kernel measured at 4999 or more, or the
  // short one at 2999 or more, fails the section; there is no lower bound.
  const int FIVESEC_KERNEL = 4999;
  const int THREESEC_KERNEL = 2999;
  ZOF_CHECK(zofSetDevice(0));
  // Device 0's wall-clock rate is what each kernel passes to Delay as ticks_per_ms.
  ZOF_CHECK(zofDeviceGetAttribute(&clkRate, zofDeviceAttributeWallClockRate, 0));
  ZOF_CHECK(zofEventCreate(&start_event1));
  ZOF_CHECK(zofEventCreate(&end_event1));
  ZOF_CHECK(zofEventCreate(&start_event2));
  ZOF_CHECK(zofEventCreate(&end_event2));
  ZOF_CHECK(zofStreamCreate(&stream1));
  zofDeviceProp_t props{};
  int device;
  ZOF_CHECK(zofGetDevice(&device));
  ZOF_CHECK(zofGetDeviceProperties(&props, device));
  // Both launches share stream1 and each gets its own event pair, so the short kernel's time is
  // checked apart from the long one queued before it.
  zofExtLaunchKernelGGL(FourSecKernel, dim3(1), dim3(1), 0, stream1, start_event1, end_event1, 0,
                        clkRate);
  zofExtLaunchKernelGGL(TwoSecKernel, dim3(1), dim3(1), 0, stream1, start_event2, end_event2, 0,
                        clkRate);
  // Events are read only after the stream has finished, so both end events have been recorded.
  ZOF_CHECK(zofStreamSynchronize(stream1));
  ZOF_CHECK(zofEventElapsedTime(&time_4sec, start_event1, end_event1));
  ZOF_CHECK(zofEventElapsedTime(&time_2sec, start_event2, end_event2));
  testStatus = time_4sec < static_cast<float>(FIVESEC_KERNEL) &&
               time_2sec < static_cast<float>(THREESEC_KERNEL);
  ZOF_CHECK(zofStreamDestroy(stream1));
  ZOF_CHECK(zofEventDestroy(start_event1));
  ZOF_CHECK(zofEventDestroy(end_event1));
  ZOF_CHECK(zofEventDestroy(start_event2));
  ZOF_CHECK(zofEventDestroy(end_event2));
  return testStatus;
}

bool DisableTimeFlag() {
  bool testStatus = true;
  zofStream_t stream1;
  zofError_t e;
  float time_2sec;
  zofEvent_t start_event1, end_event1;
  int clkRate = 0;
  ZOF_CHECK(zofSetDevice(0));
  ZOF_CHECK(zofDeviceGetAttribute(&clkRate, zofDeviceAttributeWallClockRate, 0));
  ZOF_CHECK(zofEventCreateWithFlags(&start_event1, zofEventDisableTiming));
  ZOF_CHECK(zofEventCreateWithFlags(&end_event1, zofEventDisableTiming));
  ZOF_CHECK(zofStreamCreate(&stream1));
  zofExtLaunchKernelGGL(TwoSecKernel, dim3(1), dim3(1), 0, stream1, start_event1, end_event1, 0,
                        clkRate);
  ZOF_CHECK(zofStreamSynchronize(stream1));
  // The result is kept in e and judged only after the stream and events are destroyed, so a
  // failing destroy ends the section first.
  e = zofEventElapsedTime(&time_2sec, start_event1, end_event1);
  ZOF_CHECK(zofStreamDestroy(stream1));
  ZOF_CHECK(zofEventDestroy(start_event1));
  ZOF_CHECK(zofEventDestroy(end_event1));
  // Elapsed time between events created with zofEventDisableTiming must be refused with exactly
  // zofErrorInvalidHandle.
  testStatus = e == zofErrorInvalidHandle;
  return testStatus;
}

}  // namespace

TEST_CASE("Unit_zofExtLaunchKernelGGL_Functional",
          "[launch][level_1][level_2][standard][comprehensive][full][module][vesk101]"
          "[exclude_kvor_windows]") {
  bool testStatus = true;
  // Each SECTION runs in its own pass through the test case, so the two checks create and destroy
  // their own streams and events.
  SECTION("Kernel Execution Time") {
    testStatus = KernelTimeExecution();
    REQUIRE(testStatus == true);
  }
  SECTION("Time flag Diabale") {
    testStatus = DisableTimeFlag();
    REQUIRE(testStatus == true);
  }
}

ZOF_REGISTER_KERNELS(TwoSecKernel, FourSecKernel);
