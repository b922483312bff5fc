// Whatever shared-memory bank size a kernel is given, it reverses a sequence through dynamic
// shared memory correctly.
#include <cstdlib>
#include <cstring>

#include "zof_test_common.h"

// Each thread stores its own element into shared memory, then after the barrier reads the mirror
// slot another thread wrote; without __syncthreads a thread could read that slot before it is
// filled. Needs one block of N threads and N ints of dynamic shared memory: with N = 128, thread 5
// reads slot 122.
__global__ void ReverseSeq(int* A, int* B, int N) {
  int* shared = __zof_dynamic_shared<int>();
  const int offset = static_cast<int>(threadIdx.x);
  const int MirrorVal = N - offset - 1;
  shared[offset] = A[offset];
  __syncthreads();
  B[offset] = shared[MirrorVal];
}

TEST_CASE("Unit_zofFuncSetSharedMemConfig_functional",
          "[function][level_1][level_2][standard][comprehensive][full][module][vesk101]") {
  const int NELMTS = 128;
  int* Ah = static_cast<int*>(malloc(NELMTS * sizeof(int)));
  int* RAh = static_cast<int*>(malloc(NELMTS * sizeof(int)));
  ZOF_CHECK(Ah == nullptr || RAh == nullptr ? zofErrorOutOfMemory : zofSuccess);
  int* Ad = nullptr;
  int* RAd = nullptr;
  ZOF_CHECK(zofMalloc(&Ad, NELMTS * sizeof(int)));
  ZOF_CHECK(zofMalloc(&RAd, NELMTS * sizeof(int)));
  for (int i = 0; i < NELMTS; ++i) {
    Ah[i] = i;
    RAh[i] = NELMTS - 1 - i;
  }
  ZOF_CHECK(zofMemcpy(Ad, Ah, NELMTS * sizeof(int), zofMemcpyHostToDevice));
  // Zeroed so that a launch that writes nothing fails at every index except 127, whose expected
  // value is 0.
  ZOF_CHECK(zofMemset(RAd, 0, NELMTS * sizeof(int)));

  auto reverseAndCompare = [&] {
    zofLaunchKernelGGL(ReverseSeq, dim3(1), dim3(NELMTS), NELMTS * sizeof(int), nullptr, Ad, RAd,
                       NELMTS);
    // Ah's input is already on the device, so it is reused as the read-back buffer.
    std::memset(Ah, 0, NELMTS * sizeof(int));
    ZOF_CHECK(zofMemcpy(Ah, RAd, NELMTS * sizeof(int), zofMemcpyDeviceToHost));
    for (int i = 0; i < NELMTS; ++i) REQUIRE(Ah[i] == RAh[i]);
  };
  // Each SECTION runs in its own pass through the setup above, so each bank size is tried on
  // freshly copied input.
  SECTION("Flag: zofSharedMemBankSizeDefault") {
    ZOF_CHECK(zofFuncSetSharedMemConfig(reinterpret_cast<const void*>(&ReverseSeq),
                                        zofSharedMemBankSizeDefault));
    reverseAndCompare();
  }
  SECTION("Flag: zofSharedMemBankSizeFourBytes") {
    ZOF_CHECK(zofFuncSetSharedMemConfig(reinterpret_cast<const void*>(&ReverseSeq),
                                        zofSharedMemBankSizeFourByte));
    ZOF_CHECK(zofMemset(RAd, 0, NELMTS * sizeof(int)));
    reverseAndCompare();
  }
  SECTION("Flag: zofSharedMemBankSizeEightByte") {
    ZOF_CHECK(zofFuncSetSharedMemConfig(reinterpret_cast<const void*>(&ReverseSeq),
                                        zofSharedMemBankSizeEightByte));
    ZOF_CHECK(zofMemset(RAd, 0, NELMTS * sizeof(int)));
    reverseAndCompare();
  }
  free(Ah);
  free(RAh);
  ZOF_CHECK(zofFree(Ad));
  ZOF_CHECK(zofFree(RAd));
}

ZOF_REGISTER_KERNELS(ReverseSeq);
