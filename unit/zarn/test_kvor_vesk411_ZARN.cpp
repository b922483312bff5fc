// The ZARN tensor unit of vesk411 and vesk412: tile load into shared memory and store back in
// 2 to 5 dimensions, gather by 16-bit row indices, and the descriptor's stride packing. Skipped
// on devices without the unit.
#include <cstdint>
#include <cstring>
#include <string>

#include "resource_guards.h"
#include "zof/kvor_vesk411_ZARN.h"
#include "zof_test_common.h"

// ---------------------------------------------------------------------------------------------
// Device code

constexpr int kGatherNumRows = 8;
// Source rows are 4 ints wide, so the gather source holds 8 × 4 = 32 ints and the gathered result
// holds 16 × 4 = 64 ints.
constexpr int kGatherRowWidth = 4;
constexpr int kGatherNumIndices = 16;
// Each index picks one source row, so every value must stay below kGatherNumRows. Each row 0 to 7
// appears exactly twice, so every source row is read and every row is read more than once.
constexpr uint16_t kGatherIndices[kGatherNumIndices] = {5, 0, 7, 2, 6, 3, 1, 4,
                                                        4, 1, 3, 6, 2, 7, 0, 5};

// Round-trips one sizex by sizey int tile from data through shared memory into result. shmem holds
// 100 ints, so sizex * sizey must not exceed 100; the test passes 10 and 10.
__global__ void ZARN_load_store_tester(const int* data, int* result, int sizex, int sizey) {
  __shared__ int shmem[100];

  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(data);
  group0.ldsAddr(shmem);

  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(sizex);
  group1.tensorDim1(sizey);
  group1.tensorDim0Stride(sizex);
  group1.tensorDim1Stride(sizey);
  group1.tileDim0(sizex);
  group1.tileDim1(sizey);

  // The wait and the block barrier come before the store reads shmem; without them the store could
  // copy shared memory before the load has filled it.
  __zof_tensor_load_to_shared(group0, group1);
  __zof_tensor_wait();
  __syncthreads();

  // Only the global address changes, and group1 still describes the same shape, so result gets the
  // tile in the layout data had.
  group0.globalAddr(result);
  __zof_tensor_store_from_shared(group0, group1);
  __zof_tensor_wait();
}

// Loads the 16 source rows named by kGatherIndices into shmem, then stores them back to back.
// Result row i should equal source row kGatherIndices[i]; for example, row 0 gets source row 5,
// the values 20 to 23.
__global__ void ZARN_gather_load_tester(const int* data, int* result) {
  __shared__ int shmem[kGatherNumIndices * kGatherRowWidth];

  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(data);
  group0.gatherMode(true);
  group0.ldsAddr(shmem);

  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(kGatherRowWidth);
  group1.tensorDim1(kGatherNumRows);
  group1.tileDim0(kGatherRowWidth);
  // tileDim1 counts the gathered rows (16), while tensorDim1 bounds the source at 8 rows.
  group1.tileDim1(kGatherNumIndices);
  group1.tileDim2(0);
  group1.tensorDim0Stride(kGatherRowWidth);
  group1.tensorDim1Stride(0);

  // Two indices per word, the lower-numbered one in bits 0-15: group 2 holds 0-7, group 3 8-15.
  vesk411_ZARN_GROUP2 group2;
  vesk411_ZARN_GROUP3 group3;
  // Worked packing: word 0 = 5 | 0 << 16 = 0x00000005, and word 1 = 7 | 2 << 16 = 0x00020007. Word
  // 4 goes to group3's word 0 as 4 | 1 << 16.
  for (int word = 0; word < 8; ++word) {
    // Each index is widened to uint32_t before the shift, so the upper index is not shifted as a
    // promoted int. << binds tighter than |, so no extra parentheses are needed.
    const uint32_t pair = uint32_t(kGatherIndices[2 * word]) |
                          uint32_t(kGatherIndices[2 * word + 1]) << 16;
    if (word < 4)
      group2.m_bitfield[word] = pair;
    else
      group3.m_bitfield[word - 4] = pair;
  }

  __zof_tensor_load_to_shared(group0, group1, group2, group3);
  __zof_tensor_wait();
  __syncthreads();

  // The store uses new groups without gather mode and describes a dense 16 × 4 tensor, so the
  // gathered rows land contiguously in result.
  vesk411_ZARN_GROUP0 store_group0;
  store_group0.globalAddr(result);
  store_group0.ldsAddr(shmem);

  vesk411_ZARN_GROUP1 store_group1;
  store_group1.dataSize(2);
  store_group1.tensorDim0(kGatherRowWidth);
  store_group1.tensorDim1(kGatherNumIndices);
  store_group1.tileDim0(kGatherRowWidth);
  store_group1.tileDim1(kGatherNumIndices);
  store_group1.tensorDim0Stride(kGatherRowWidth);

  __zof_tensor_store_from_shared(store_group0, store_group1);
  __zof_tensor_wait();
}

// Sets only the stride fields, then copies the raw words out. group1's 8 words go to out[0-7],
// group2's 4 to out[8-11] and group3's 4 to out[12-15], so the host can check where each bit
// landed.
__global__ void ZARN_stride_encoding_tester(uint32_t* out, uint64_t dim0_stride,
                                            uint64_t dim1_stride, uint64_t dim2_stride,
                                            uint64_t dim3_stride) {
  vesk411_ZARN_GROUP1 group1;
  group1.tensorDim0Stride(dim0_stride);
  group1.tensorDim1Stride(dim1_stride);
  vesk411_ZARN_GROUP2 group2;
  group2.tensorDim2Stride(dim2_stride);
  vesk411_ZARN_GROUP3 group3;
  group3.tensorDim3Stride(dim3_stride);

  for (int i = 0; i < 8; ++i) out[i] = group1.m_bitfield[i];
  for (int i = 0; i < 4; ++i) out[8 + i] = group2.m_bitfield[i];
  for (int i = 0; i < 4; ++i) out[12 + i] = group3.m_bitfield[i];
}

// TotalElems must equal the product of the first Rank extents, because it sizes shmem here and the
// host buffers in RunZarnNdTest.
template <int Rank, int TotalElems>
__global__ void ZARN_load_store_tester_nd(const int* data, int* result, int e0, int e1, int e2,
                                          int e3, int e4) {
  static_assert(Rank >= 3 && Rank <= 5, "groups 2 and 3 describe dimensions 2 to 4");
  __shared__ int shmem[TotalElems];

  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(data);
  group0.ldsAddr(shmem);

  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(e0);
  group1.tensorDim1(e1);
  group1.tensorDim0Stride(e0);
  group1.tileDim0(e0);
  group1.tileDim1(e1);

  vesk411_ZARN_GROUP2 group2;
  vesk411_ZARN_GROUP3 group3;

  // Each stride is the product of the lower extents. For the 4d case (3, 4, 2, 5) the strides are
  // 3, 12 and 24. The int64_t cast keeps the product in 64 bits.
  group1.tensorDim1Stride(int64_t(e0) * e1);
  group1.tileDim2(e2);
  group2.tensorDim2(e2);
  // Lower ranks leave the higher-dimension fields unset, so at rank 3 the e3 and e4 arguments are
  // ignored.
  if constexpr (Rank >= 4) {
    group2.tensorDim2Stride(int64_t(e0) * e1 * e2);
    group2.tensorDim3(e3);
    group2.tileDim3(e3);
  }
  if constexpr (Rank == 5) {
    group3.tensorDim3Stride(int64_t(e0) * e1 * e2 * e3);
    group3.tensorDim4(e4);
    group3.tileDim4(e4);
  }

  __zof_tensor_load_to_shared(group0, group1, group2, group3);
  __zof_tensor_wait();
  __syncthreads();

  group0.globalAddr(result);
  // The store passes all four groups, so it writes the same shape and strides the load used.
  __zof_tensor_store_from_shared(group0, group1, group2, group3);
  __zof_tensor_wait();
}

// ---------------------------------------------------------------------------------------------
// Test cases

static bool IsZARNCapable() {
  // Reads the current device's architecture name. strnlen caps the length at the field size, so a
  // name that fills the field without a terminator is not read past. Any name containing either
  // substring counts as capable.
  int device = 0;
  ZOF_CHECK(zofGetDevice(&device));
  zofDeviceProp_t props{};
  ZOF_CHECK(zofGetDeviceProperties(&props, device));
  const std::string arch(props.tarvArchName, strnlen(props.tarvArchName, sizeof(props.tarvArchName)));
  return arch.find("vesk411") != std::string::npos || arch.find("vesk412") != std::string::npos;
}

TEST_CASE("test_kvor_vesk411_ZARN_2d") {
  if (!IsZARNCapable()) ZOF_SKIP_TEST("test_kvor_vesk411_ZARN_2d requires vesk411 or vesk412");

  // 100 ints is both the 10 × 10 tile and the kernel's shmem size.
  const int kAllocSize = 100;
  const size_t alloc_size = kAllocSize * sizeof(int);
  LinearAllocGuard<int> input_dev(LinearAllocs::zofMalloc, alloc_size, 0);
  LinearAllocGuard<int> input(LinearAllocs::zofHostMalloc, alloc_size, 0);
  LinearAllocGuard<int> result_dev(LinearAllocs::zofMalloc, alloc_size, 0);
  LinearAllocGuard<int> result(LinearAllocs::zofHostMalloc, alloc_size, 0);

  // The result buffer is zeroed first, so elements the store skips read 0 instead of leftover
  // memory.
  ZOF_CHECK(zofMemset(result_dev.ptr(), 0, alloc_size));
  for (int i = 0; i < kAllocSize; ++i) input.ptr()[i] = i;
  ZOF_CHECK(zofMemcpy(input_dev.ptr(), input.ptr(), alloc_size, zofMemcpyHostToDevice));

  zofLaunchKernelGGL(ZARN_load_store_tester, dim3(1), dim3(32), 0, nullptr, input_dev.ptr(),
                     result_dev.ptr(), 10, 10);
  ZOF_CHECK(zofDeviceSynchronize());
  ZOF_CHECK(zofMemcpy(result.ptr(), result_dev.ptr(), alloc_size, zofMemcpyDeviceToHost));

  for (int i = 0; i < kAllocSize; ++i) REQUIRE(result.ptr()[i] == input.ptr()[i]);
}

// Follows the same steps as the 2d test, with every buffer sized from TotalElems.
template <int Rank, int TotalElems>
static void RunZarnNdTest(const char* test_name, int e0, int e1, int e2, int e3, int e4) {
  if (!IsZARNCapable()) ZOF_SKIP_TEST(std::string(test_name) + " requires vesk411 or vesk412");

  const size_t alloc_size = TotalElems * sizeof(int);
  LinearAllocGuard<int> input_dev(LinearAllocs::zofMalloc, alloc_size, 0);
  LinearAllocGuard<int> input(LinearAllocs::zofHostMalloc, alloc_size, 0);
  LinearAllocGuard<int> result_dev(LinearAllocs::zofMalloc, alloc_size, 0);
  LinearAllocGuard<int> result(LinearAllocs::zofHostMalloc, alloc_size, 0);

  ZOF_CHECK(zofMemset(result_dev.ptr(), 0, alloc_size));
  for (int i = 0; i < TotalElems; ++i) input.ptr()[i] = i;
  ZOF_CHECK(zofMemcpy(input_dev.ptr(), input.ptr(), alloc_size, zofMemcpyHostToDevice));

  zofLaunchKernelGGL(ZARN_load_store_tester_nd<Rank, TotalElems>, dim3(1), dim3(32), 0, nullptr,
                     input_dev.ptr(), result_dev.ptr(), e0, e1, e2, e3, e4);
  ZOF_CHECK(zofDeviceSynchronize());
  ZOF_CHECK(zofMemcpy(result.ptr(), result_dev.ptr(), alloc_size, zofMemcpyDeviceToHost));

  for (int i = 0; i < TotalElems; ++i) REQUIRE(result.ptr()[i] == input.ptr()[i]);
}

TEST_CASE("test_kvor_vesk411_ZARN_3d") {
  // 4 × 5 × 3 = 60; the trailing 1s are unused at rank 3.
  RunZarnNdTest<3, 60>("test_kvor_vesk411_ZARN_3d", 4, 5, 3, 1, 1);
}

TEST_CASE("test_kvor_vesk411_ZARN_4d") {
  // 3 × 4 × 2 × 5 = 120; the trailing 1 is unused at rank 4.
  RunZarnNdTest<4, 120>("test_kvor_vesk411_ZARN_4d", 3, 4, 2, 5, 1);
}

TEST_CASE("test_kvor_vesk411_ZARN_5d") {
  // 2 × 3 × 2 × 2 × 3 = 72.
  RunZarnNdTest<5, 72>("test_kvor_vesk411_ZARN_5d", 2, 3, 2, 2, 3);
}

TEST_CASE("ZARN_Gather_load_16bit_indices") {
  if (!IsZARNCapable())
    ZOF_SKIP_TEST("ZARN_Gather_load_16bit_indices requires vesk411 or vesk412");

  const int kSourceElems = kGatherNumRows * kGatherRowWidth;
  const int kResultElems = kGatherNumIndices * kGatherRowWidth;
  LinearAllocGuard<int> input_dev(LinearAllocs::zofMalloc, kSourceElems * sizeof(int), 0);
  LinearAllocGuard<int> input(LinearAllocs::zofHostMalloc, kSourceElems * sizeof(int), 0);
  LinearAllocGuard<int> result_dev(LinearAllocs::zofMalloc, kResultElems * sizeof(int), 0);
  LinearAllocGuard<int> result(LinearAllocs::zofHostMalloc, kResultElems * sizeof(int), 0);

  ZOF_CHECK(zofMemset(result_dev.ptr(), 0, kResultElems * sizeof(int)));
  for (int i = 0; i < kSourceElems; ++i) input.ptr()[i] = i;
  ZOF_CHECK(zofMemcpy(input_dev.ptr(), input.ptr(), kSourceElems * sizeof(int),
                      zofMemcpyHostToDevice));

  zofLaunchKernelGGL(ZARN_gather_load_tester, dim3(1), dim3(32), 0, nullptr, input_dev.ptr(),
                     result_dev.ptr());
  ZOF_CHECK(zofDeviceSynchronize());
  ZOF_CHECK(zofMemcpy(result.ptr(), result_dev.ptr(), kResultElems * sizeof(int),
                      zofMemcpyDeviceToHost));

  // Source position i holds i, so source row r, column c holds r * 4 + c. For example, result row
  // 2 (index 7) should read 28 to 31.
  for (int i = 0; i < kGatherNumIndices; ++i)
    for (int c = 0; c < kGatherRowWidth; ++c)
      REQUIRE(result.ptr()[i * kGatherRowWidth + c] == kGatherIndices[i] * kGatherRowWidth + c);
}

TEST_CASE("ZARN_Stride_Encoding") {
  if (!IsZARNCapable()) ZOF_SKIP_TEST("ZARN_Stride_Encoding requires vesk411 or vesk412");

  // Each stride fits in 48 bits, the width the expected words give each one, and each has distinct
  // upper and lower parts.
  const uint64_t kDim0Stride = 0xBEEFDEADBEEF;
  const uint64_t kDim1Stride = 0xDEADBEEFCAFE;
  const uint64_t kDim2Stride = 0xABCD12345678;
  const uint64_t kDim3Stride = 0x56789ABCDEF0;
  const int kOutWords = 16;
  const size_t alloc_size = kOutWords * sizeof(uint32_t);
  LinearAllocGuard<unsigned int> out_dev(LinearAllocs::zofMalloc, alloc_size, 0);
  LinearAllocGuard<unsigned int> out(LinearAllocs::zofHostMalloc, alloc_size, 0);

  zofLaunchKernelGGL(ZARN_stride_encoding_tester, dim3(1), dim3(1), 0, nullptr, out_dev.ptr(),
                     kDim0Stride, kDim1Stride, kDim2Stride, kDim3Stride);
  ZOF_CHECK(zofDeviceSynchronize());
  ZOF_CHECK(zofMemcpy(out.ptr(), out_dev.ptr(), alloc_size, zofMemcpyDeviceToHost));

  // Words not listed are expected to be zero: the kernel sets only stride fields on fresh groups,
  // and the test requires every other field to read 0.
  uint32_t expected[kOutWords] = {};
  expected[5] = 0xDEADBEEF;   // group 1: dim0 stride bits 0-31
  expected[6] = 0xCAFEBEEF;   // group 1: dim0 stride bits 32-47, dim1 stride bits 0-15
  expected[7] = 0xDEADBEEF;   // group 1: dim1 stride bits 16-47
  expected[10] = 0x12345678;  // group 2: dim2 stride bits 0-31
  expected[11] = 0x0000ABCD;  // group 2: dim2 stride bits 32-47, tile dim3 0
  expected[12] = 0x9ABCDEF0;  // group 3: dim3 stride bits 0-31
  expected[13] = 0x00005678;  // group 3: dim3 stride bits 32-47, dim4 bits 0-15 0
  for (int i = 0; i < kOutWords; ++i) REQUIRE(out.ptr()[i] == expected[i]);
}

// Each template instantiation is registered on its own, matching the exact kernels RunZarnNdTest
// launches.
ZOF_REGISTER_KERNELS(ZARN_load_store_tester, ZARN_gather_load_tester, ZARN_stride_encoding_tester,
                     ZARN_load_store_tester_nd<3, 60>, ZARN_load_store_tester_nd<4, 120>,
                     ZARN_load_store_tester_nd<5, 72>);
