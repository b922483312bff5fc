// Probes of the last-error listener: test cases that leave a last error (an invalid call), a
// command error (a kernel fault), or both.
#include "zof_test_common.h"

__global__ void Trap() { __zof_trap(); }

namespace {

// The fault becomes the command error; the synchronisation that returns it also leaves it as
// the last error.
void runFaultingKernel() {
  zofLaunchKernelGGL(Trap, dim3(1), dim3(1), 0, nullptr);
  REQUIRE(zofDeviceSynchronize() == zofErrorIllegalInstruction);
}

void leaveLastError() { REQUIRE(zofSetDevice(-1) == zofErrorInvalidDevice); }

void drainLastError() { REQUIRE(zofGetLastError() != zofSuccess); }

}  // namespace

TEST_CASE("Probe_LeavesLastError") { leaveLastError(); }

TEST_CASE("Probe_LeavesCommandError") {
  runFaultingKernel();
  drainLastError();
}

TEST_CASE("Probe_LeavesBothErrors") {
  runFaultingKernel();
  drainLastError();
  leaveLastError();
}

TEST_CASE("Probe_LeavesSameError") { runFaultingKernel(); }

ZOF_REGISTER_KERNELS(Trap);
