// A library loaded at run time, possibly after the runtime is in use: loading it registers its
// device code and managed variable, unloading it unregisters them once its queued work is done.
#include "zof/zof_runtime.h"

namespace {

__managed__ int managedValue = 0;

__global__ void ReadManagedValue(int* out) { out[0] = managedValue; }

zofError_t launchRead(int* deviceResult, zofStream_t stream) {
  zofLaunchKernelGGL(ReadManagedValue, dim3(1), dim3(1), 0, stream, deviceResult);
  return zofGetLastError();
}

}  // namespace

ZOF_REGISTER_CODE(ZOF_KERNELS(ReadManagedValue), ZOF_MANAGED(managedValue));

extern "C" {

__attribute__((visibility("default"))) zofError_t launchLateManagedVariable(int* deviceResult,
                                                                            zofStream_t stream,
                                                                            int value) {
  managedValue = value;
  return launchRead(deviceResult, stream);
}

__attribute__((visibility("default"))) int* lateManagedVariableAddress() { return &managedValue; }

__attribute__((visibility("default"))) zofError_t readLateManagedVariable(int* deviceResult,
                                                                          zofStream_t stream) {
  return launchRead(deviceResult, stream);
}

}  // extern "C"
