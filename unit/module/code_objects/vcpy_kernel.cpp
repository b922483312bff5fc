// The code object "vcpy_kernel.code": hello_world copies element threadIdx.x of a into b.
#include "zof/zof_runtime.h"

extern "C" __global__ void hello_world(float* a, float* b) {
  int tx = threadIdx.x;
  b[tx] = a[tx];
}
