// Device code in a library of its own, for the late-loading tests: loaded with dlopen after the
// runtime is in use, its registration runs at load and its unregistration at dlclose.
#include "zof/zof_runtime.h"

namespace {
__global__ void StoreLate(int* out, int value) { *out = value; }
}  // namespace

ZOF_REGISTER_KERNELS(StoreLate);

extern "C" __attribute__((visibility("default"))) const void* lateKernel() {
  return reinterpret_cast<const void*>(StoreLate);
}
