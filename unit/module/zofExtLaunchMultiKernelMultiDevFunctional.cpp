// One call launches a kernel on each device, each on its own stream: every device squares its
// own million floats, bit for bit as the host does in single precision. (Built without
// floating-point contraction, so that neither side fuses the multiply into an add.)
#include <cmath>
#include <cstdlib>

#include "zof_test_common.h"

// Grid-stride loop: each thread starts at its global index and steps by the total thread count;
// with 512 blocks of 256 threads (131072) and N = 1000000, threads 0 to 82495 handle 8 elements
// and the rest 7.
__global__ void vector_square(float* C_d, float* A_d, size_t N) {
  size_t offset = (blockIdx.x * blockDim.x + threadIdx.x);
  size_t stride = blockDim.x * gridDim.x;
  for (size_t i = offset; i < N; i += stride) {
    C_d[i] = A_d[i] * A_d[i];
  }
}

TEST_CASE("Unit_zofExtLaunchMultiKernelMultiDevice_Functional",
          "[launch][level_1][level_2][standard][comprehensive][full][module][vesk101]") {
  // Devices beyond the eighth are left unused; the per-device arrays below are sized by this cap.
  const int MAX_GPUS = 8;
  size_t N = 1000000;
  size_t Nbytes = N * sizeof(float);
  const unsigned blocks = 512;
  const unsigned threadsPerBlock = 256;
  int nGpu = 0;
  ZOF_CHECK(zofGetDeviceCount(&nGpu));
  // With no device the test fails rather than skips.
  if (nGpu < 1) {
    INFO("info: didn't find any GPU!\n");
    REQUIRE(false);
  }
  if (nGpu > MAX_GPUS) {
    nGpu = MAX_GPUS;
  }
  float* A_d[MAX_GPUS];
  float* C_d[MAX_GPUS];
  zofStream_t stream[MAX_GPUS];
  zofDeviceProp_t props;
  float* A_h = static_cast<float*>(malloc(Nbytes));
  ZOF_CHECK(A_h == 0 ? zofErrorOutOfMemory : zofSuccess);
  float* C_h = static_cast<float*>(malloc(Nbytes));
  ZOF_CHECK(C_h == 0 ? zofErrorOutOfMemory : zofSuccess);
  for (size_t i = 0; i < N; i++) {
    A_h[i] = 1.618f + i;
  }
  // Device i is made current before its stream and buffers are created, so each belongs to that
  // device.
  for (int i = 0; i < nGpu; i++) {
    ZOF_CHECK(zofSetDevice(i));
    ZOF_CHECK(zofStreamCreateWithFlags(&stream[i], zofStreamNonBlocking));
    ZOF_CHECK(zofGetDeviceProperties(&props, i));
    ZOF_CHECK(zofMalloc(&A_d[i], Nbytes));
    ZOF_CHECK(zofMalloc(&C_d[i], Nbytes));
    INFO("info: copy Host2Device\n");
    ZOF_CHECK(zofMemcpy(A_d[i], A_h, Nbytes, zofMemcpyHostToDevice));
  }
  // Three slots per device: the addresses of its C_d, its A_d and the one shared N, in
  // vector_square's parameter order; entry i's args points at its own triple.
  void* args[3 * MAX_GPUS];
  zofLaunchParams* launchParamsList =
      reinterpret_cast<zofLaunchParams*>(malloc(sizeof(zofLaunchParams) * nGpu));
  for (int i = 0; i < nGpu; i++) {
    args[i * 3] = &C_d[i];
    args[i * 3 + 1] = &A_d[i];
    args[i * 3 + 2] = &N;
    launchParamsList[i].func = reinterpret_cast<void*>(vector_square);
    launchParamsList[i].gridDim = dim3(blocks);
    launchParamsList[i].blockDim = dim3(threadsPerBlock);
    launchParamsList[i].sharedMem = 0;
    launchParamsList[i].stream = stream[i];
    launchParamsList[i].args = args + i * 3;
  }
  INFO("info: launch vector_square kernel with");
  INFO("zofExtLaunchMultiKernelMultiDevice API\n");
  ZOF_CHECK(zofExtLaunchMultiKernelMultiDevice(launchParamsList, nGpu, 0));
  // C_h is reused for every device, so each device's result is checked in full before the next
  // one's copy overwrites it.
  for (int j = 0; j < nGpu; j++) {
    ZOF_CHECK(zofStreamSynchronize(stream[j]));
    ZOF_CHECK(zofStreamDestroy(stream[j]));
    ZOF_CHECK(zofGetDeviceProperties(&props, j));
    INFO("info: copy Device2Host\n");
    ZOF_CHECK(zofSetDevice(j));
    ZOF_CHECK(zofMemcpy(C_h, C_d[j], Nbytes, zofMemcpyDeviceToHost));
    INFO("info: check result\n");
    for (size_t i = 0; i < N; i++) {
      // Squares reach about 1e12, where neighbouring floats are 65536 apart, and even the smallest
      // square's neighbours are far more than 1e-11 apart, so this bound passes only an exact
      // match with the host's single-precision square.
      REQUIRE(fabs(C_h[i] - (A_h[i] * A_h[i])) < 0.00000000001);
    }
    ZOF_CHECK(zofFree(A_d[j]));
    ZOF_CHECK(zofFree(C_d[j]));
  }
  free(A_h);
  free(C_h);
  free(launchParamsList);
}

ZOF_REGISTER_KERNELS(vector_square);
