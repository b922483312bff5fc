/*
 * Each launched thread stores val in Ad at its global index.
 */
#include "utils.h"

__global__ void Set(int* Ad, int val) {
  const int tx = threadIdx.x + blockIdx.x * blockDim.x;
  Ad[tx] = val;
}

ZOF_REGISTER_KERNELS(Set);
