// Cost of the ZARN tensor unit on the CPU platform, from one run: a kernel whose blocks each
// move a 5-D tile of one tensor into shared memory with a tensor load and out to another with a
// tensor store, against a plain loop copying the same elements. Prints figures; not a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench_support.h"
#include "zof/kvor_vesk411_ZARN.h"

namespace {

using bench::Check;

// Each block's tensor, dimension 0 innermost, and the tile of it that moves.
constexpr uint32_t kTensor[5] = {20, 9, 5, 4, 3};
constexpr uint32_t kTile[5] = {16, 8, 4, 3, 2};
constexpr uint64_t kPitch[5] = {1, 20, 180, 900, 3600};  // elements between steps of each index
constexpr size_t kTensorElements = 10800;
constexpr size_t kTileElements = 16 * 8 * 4 * 3 * 2;
constexpr unsigned kBlocks = 64;

__global__ void MoveTiles(const int* source, int* destination) {
  __shared__ int tile[kTileElements];
  const size_t base = blockIdx.x * kTensorElements;
  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(source + base);
  group0.ldsAddr(tile);
  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(kTensor[0]);
  group1.tensorDim1(kTensor[1]);
  group1.tileDim0(kTile[0]);
  group1.tileDim1(kTile[1]);
  group1.tileDim2(kTile[2]);
  group1.tensorDim0Stride(kPitch[1]);
  group1.tensorDim1Stride(kPitch[2]);
  vesk411_ZARN_GROUP2 group2;
  group2.tensorDim2(kTensor[2]);
  group2.tensorDim3(kTensor[3]);
  group2.tileDim3(kTile[3]);
  group2.tensorDim2Stride(kPitch[3]);
  vesk411_ZARN_GROUP3 group3;
  group3.tensorDim3Stride(kPitch[4]);
  group3.tensorDim4(kTensor[4]);
  group3.tileDim4(kTile[4]);
  __zof_tensor_load_to_shared(group0, group1, group2, group3);
  __zof_tensor_wait();
  __syncthreads();
  group0.globalAddr(destination + base);
  __zof_tensor_store_from_shared(group0, group1, group2, group3);
  __zof_tensor_wait();
}

// The same elements moved by a plain loop.
void CopyTiles(const int* source, int* destination) {
  for (unsigned b = 0; b < kBlocks; ++b)
    for (uint32_t i4 = 0; i4 < kTile[4]; ++i4)
      for (uint32_t i3 = 0; i3 < kTile[3]; ++i3)
        for (uint32_t i2 = 0; i2 < kTile[2]; ++i2)
          for (uint32_t i1 = 0; i1 < kTile[1]; ++i1) {
            const size_t row = b * kTensorElements + i1 * kPitch[1] + i2 * kPitch[2] +
                               i3 * kPitch[3] + i4 * kPitch[4];
            for (uint32_t i0 = 0; i0 < kTile[0]; ++i0) destination[row + i0] = source[row + i0];
          }
}

// Median over five rounds of the time per call, each round at least a tenth of a second.
double MedianNanoseconds(const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) call();
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    const Clock::time_point start = Clock::now();
    long calls = 0;
    do {
      call();
      ++calls;
    } while (Clock::now() - start < std::chrono::milliseconds(100));
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                     double(calls));
  }
  return bench::Median(std::move(rounds));
}

}  // namespace

ZOF_REGISTER_KERNELS(MoveTiles);

int main() {
  const size_t elements = kBlocks * kTensorElements;
  int* source = nullptr;
  int* moved = nullptr;
  Check(zofMallocManaged(&source, elements * sizeof(int)), "zofMallocManaged");
  Check(zofMallocManaged(&moved, elements * sizeof(int)), "zofMallocManaged");
  std::vector<int> copied(elements, 0);
  for (size_t i = 0; i < elements; ++i) source[i] = int(i);
  std::fill(moved, moved + elements, 0);
  zofStream_t stream = nullptr;
  Check(zofStreamCreate(&stream), "zofStreamCreate");

  auto kernel = [&] {
    zofLaunchKernelGGL(MoveTiles, dim3(kBlocks), dim3(32), 0, stream, source, moved);
    Check(zofStreamSynchronize(stream), "MoveTiles");
  };
  kernel();
  CopyTiles(source, copied.data());
  if (!std::equal(copied.begin(), copied.end(), moved)) {
    std::fprintf(stderr, "the tile kernel and the loop moved different elements\n");
    return 1;
  }

  const double kernelNs = MedianNanoseconds(kernel);
  const double loopNs = MedianNanoseconds([&] {
    CopyTiles(source, copied.data());
    asm volatile("" : : "r"(copied.data()) : "memory");
  });
  std::printf("5-D tiles (%u x %u x %u x %u x %u ints) of %u blocks: %zu elements\n", kTile[0],
              kTile[1], kTile[2], kTile[3], kTile[4], kBlocks, kBlocks * kTileElements);
  std::printf("%-44s %10.1f us\n", "tile load + store kernel (launch + sync)", kernelNs / 1e3);
  std::printf("%-44s %10.1f us\n", "plain copy loop of the same elements", loopNs / 1e3);
  std::printf("%-44s %10.2f\n", "ratio kernel / loop", kernelNs / loopNs);

  Check(zofStreamDestroy(stream), "zofStreamDestroy");
  Check(zofFree(source), "zofFree");
  Check(zofFree(moved), "zofFree");
  return 0;
}
