// The code object "managed_kernel.code": the managed int x, initially 10, and GPU_func, which
// adds 1 to it.
#include "zof/zof_runtime.h"

__managed__ int x = 10;

extern "C" __global__ void GPU_func() { x += 1; }
