// managed_reset_child: in a process that sees exactly one device, a managed variable registered
// at start-up keeps its contents across zofDeviceReset and still takes kernel writes, while a
// zofMallocManaged allocation made before the reset does not survive it. The exit status names
// the step that failed (0 when none did); one line on standard output says what happened.
#include <iostream>

#include "zof/zof_runtime.h"

__managed__ int g_managedVal = 7;

__global__ void writeManaged(int v) { g_managedVal = v; }

ZOF_REGISTER_CODE(ZOF_KERNELS(writeManaged), ZOF_MANAGED(g_managedVal));

namespace {

enum ExitCode {
  kOk = 0,
  kNotOneDevice = 2,
  kPreResetWrongValue = 3,
  kResetFailed = 4,
  kContentsLost = 5,
  kPostResetLaunchFailed = 6,
  kPostResetWrongValue = 7,
  kUserAllocSurvived = 8,
  kSetupFailed = 9,
};

// The line of a failed runtime call: the call's text and the runtime's text for its result.
#define FAIL_ON_ERROR(call, status)                                                   \
  do {                                                                                \
    const zofError_t result = (call);                                                 \
    if (result != zofSuccess) {                                                       \
      std::cout << #call << " failed: " << zofGetErrorString(result) << std::endl;    \
      return status;                                                                  \
    }                                                                                 \
  } while (0)

int run() {
  int visibleDevices = 0;
  int* userPtr = nullptr;
  FAIL_ON_ERROR(zofGetDeviceCount(&visibleDevices), kSetupFailed);
  if (visibleDevices != 1) {
    std::cout << "expected exactly 1 visible device, got " << visibleDevices << std::endl;
    return kNotOneDevice;
  }
  FAIL_ON_ERROR(zofMallocManaged(&userPtr, sizeof(int)), kSetupFailed);
  zofLaunchKernelGGL(writeManaged, dim3(1), dim3(1), 0, 0, 11);
  FAIL_ON_ERROR(zofGetLastError(), kSetupFailed);
  FAIL_ON_ERROR(zofDeviceSynchronize(), kSetupFailed);
  if (g_managedVal != 11) {
    std::cout << "before reset: expected 11, got " << g_managedVal << std::endl;
    return kPreResetWrongValue;
  }
  FAIL_ON_ERROR(zofDeviceReset(), kResetFailed);
  if (g_managedVal != 11) {
    std::cout << "after reset: contents lost, expected 11, got " << g_managedVal << std::endl;
    return kContentsLost;
  }
  zofLaunchKernelGGL(writeManaged, dim3(1), dim3(1), 0, 0, 22);
  FAIL_ON_ERROR(zofGetLastError(), kPostResetLaunchFailed);
  FAIL_ON_ERROR(zofDeviceSynchronize(), kPostResetLaunchFailed);
  if (g_managedVal != 22) {
    std::cout << "after reset: expected 22, got " << g_managedVal << std::endl;
    return kPostResetWrongValue;
  }
  // The reset released every zofMallocManaged allocation: freeing the old pointer must fail.
  if (zofFree(userPtr) == zofSuccess) {
    std::cout << "zofMallocManaged() allocation outlived zofDeviceReset()" << std::endl;
    return kUserAllocSurvived;
  }
  std::cout << "OK: managed variable survived zofDeviceReset() with its contents" << std::endl;
  return kOk;
}

}  // namespace

int main() {
  const int result = run();
  return result;
}
