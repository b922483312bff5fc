// Device code of the module tests, built into code objects by zofcc: it carries no registration
// block of its own.
#include "zof/zof_runtime.h"

__managed__ int x = 10;
__managed__ float scale = 0.5f;

extern "C" __global__ void hello_world(float* a, float* b) { b[threadIdx.x] = a[threadIdx.x]; }

extern "C" __global__ void GPU_func() { x += 1; }

// Parameters of mixed sizes and alignments: an `extra` buffer holds them as a structure.
extern "C" __global__ void mixed(char c, double d, short s, long long* out) {
  *out = c * 1000000 + static_cast<long long>(d * 1000) + s;
}

// Holds its stream until the host sets *release, then sets *done.
extern "C" __global__ void wait_for(int* release, int* done) {
  while (__atomic_load_n(release, __ATOMIC_ACQUIRE) == 0) __zof_sleep(50);
  *done = 1;
}

namespace ns {
__global__ void scaled(float* values) { values[threadIdx.x] *= scale; }
}  // namespace ns
