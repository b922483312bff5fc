// The ZARN tensor unit: tile loads and stores checked each on its own (the threads move the
// other way by hand), gathers, one issue per wave, landing at the wait, descriptors that fault
// the kernel, and processors without the unit.
#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <catch2/generators/catch_generators_range.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_test_support.h"
#include "zof/kvor_vesk411_ZARN.h"

using zof::test::ManagedArray;

namespace {

// Devices 0 and 1 have the unit, device 2 does not. Set before the runtime reads it.
[[maybe_unused]] const int kDevicesConfigured = setenv("ZOF_CPU_DEVICES", "vesk411,vesk412:retry+,vesk101", 1);
constexpr int kDeviceWithoutUnit = 2;

constexpr int kMaxRank = 5;
constexpr unsigned kSharedBytes = 1024;
constexpr unsigned kTileOffset = 48;  // where the tile lies in shared memory

// A tile of a tensor that lies `origin` elements into its buffer. Extents are 0 beyond the rank.
struct TileCase {
  const char* name;
  uint32_t elementBytes;
  uint32_t tensor[kMaxRank];
  uint32_t tile[kMaxRank];
  uint64_t pitch[kMaxRank];  // pitch[k]: elements between steps of index k (k >= 1)
  uint64_t origin;
};

// Asymmetric shapes: non-square tiles that are windows of their tensors, rows and planes
// further apart than their extents, every element size, a stride past 16 bits.
const TileCase kTileCases[] = {
    {"1-D, 4-byte", 4, {13}, {9}, {}, 5},
    {"2-D, 4-byte", 4, {7, 5}, {5, 3}, {0, 9}, 11},
    {"3-D, 2-byte", 2, {6, 4, 3}, {4, 3, 2}, {0, 8, 40}, 3},
    {"4-D, 8-byte", 8, {3, 4, 2, 5}, {2, 3, 2, 4}, {0, 5, 21, 50}, 1},
    {"5-D, 1-byte", 1, {5, 3, 2, 2, 3}, {4, 2, 2, 1, 3}, {0, 7, 22, 50, 101}, 2},
    {"3-D, 1-byte, planes 2^16 + 5 apart", 1, {3, 2, 3}, {2, 2, 3}, {0, 5, 65541}, 4},
};

// ---------------------------------------------------------------------------------------------
// Device code

struct Groups {
  vesk411_ZARN_GROUP0 group0;
  vesk411_ZARN_GROUP1 group1;
  vesk411_ZARN_GROUP2 group2;
  vesk411_ZARN_GROUP3 group3;
};

__device__ Groups Describe(const TileCase& c, const std::byte* buffer) {
  Groups g;
  g.group0.globalAddr(buffer + c.origin * c.elementBytes);
  g.group1.dataSize(__builtin_ctz(c.elementBytes));
  g.group1.tensorDim0(c.tensor[0]);
  g.group1.tensorDim1(c.tensor[1]);
  g.group1.tileDim0(c.tile[0]);
  g.group1.tileDim1(c.tile[1]);
  g.group1.tileDim2(c.tile[2]);
  g.group1.tensorDim0Stride(c.pitch[1]);
  g.group1.tensorDim1Stride(c.pitch[2]);
  g.group2.tensorDim2(c.tensor[2]);
  g.group2.tensorDim3(c.tensor[3]);
  g.group2.tileDim3(c.tile[3]);
  g.group2.tensorDim2Stride(c.pitch[3]);
  g.group3.tensorDim3Stride(c.pitch[4]);
  g.group3.tensorDim4(c.tensor[4]);
  g.group3.tileDim4(c.tile[4]);
  return g;
}

// The tile's place in the block's shared memory: inside a static array (named whole first,
// which makes it known to the block), or inside the dynamic shared memory.
__device__ std::byte* TileSpace(vesk411_ZARN_GROUP0& group0, bool dynamic) {
  __shared__ std::byte staticShared[kSharedBytes];
  if (!dynamic) group0.ldsAddr(staticShared);
  std::byte* tile = (dynamic ? __zof_dynamic_shared<std::byte>() : staticShared) + kTileOffset;
  group0.ldsAddr(tile);
  return tile;
}

__device__ void CopyByThreads(std::byte* to, const std::byte* from, size_t bytes) {
  for (size_t i = threadIdx.x; i < bytes; i += blockDim.x) to[i] = from[i];
}

// Tensor load; the threads copy the shared tile out. Block b works on the b-th copy of the
// tensor and of the output.
__global__ void LoadTile(TileCase c, const std::byte* buffer, size_t bufferBytes, std::byte* out,
                         size_t tileBytes, bool dynamic) {
  Groups g = Describe(c, buffer + blockIdx.x * bufferBytes);
  std::byte* tile = TileSpace(g.group0, dynamic);
  __zof_tensor_load_to_shared(g.group0, g.group1, g.group2, g.group3);
  __zof_tensor_wait();
  __syncthreads();
  CopyByThreads(out + blockIdx.x * tileBytes, tile, tileBytes);
}

// The threads fill the shared tile; tensor store.
__global__ void StoreTile(TileCase c, const std::byte* in, size_t tileBytes, std::byte* buffer,
                          bool dynamic) {
  Groups g = Describe(c, buffer);
  std::byte* tile = TileSpace(g.group0, dynamic);
  CopyByThreads(tile, in, tileBytes);
  __syncthreads();
  __zof_tensor_store_from_shared(g.group0, g.group1, g.group2, g.group3);
  __zof_tensor_wait();
}

// Gather of `count` rows of `width` elements (of `rowLength`, `pitch` apart, `rows` rows).
struct GatherCase {
  const char* name;
  uint32_t elementBytes;
  bool indices32Bit;
  uint32_t rowLength;
  uint32_t rows;
  uint64_t pitch;
  uint32_t width;
  uint32_t count;
  uint32_t indices[16];
};

__global__ void GatherRows(GatherCase c, const std::byte* buffer, std::byte* out) {
  Groups g;
  g.group0.globalAddr(buffer);
  g.group0.gatherMode(true, c.indices32Bit);
  std::byte* tile = TileSpace(g.group0, false);
  g.group1.dataSize(__builtin_ctz(c.elementBytes));
  g.group1.tensorDim0(c.rowLength);
  g.group1.tensorDim1(c.rows);
  g.group1.tileDim0(c.width);
  g.group1.tileDim1(c.count);
  g.group1.tensorDim0Stride(c.pitch);
  uint32_t words[8] = {};
  for (uint32_t i = 0; i < c.count; ++i) {
    if (c.indices32Bit)
      words[i] = c.indices[i];
    else
      words[i / 2] |= c.indices[i] << (16 * (i % 2));
  }
  std::copy(words, words + 4, g.group2.m_bitfield);
  std::copy(words + 4, words + 8, g.group3.m_bitfield);
  __zof_tensor_load_to_shared(g.group0, g.group1, g.group2, g.group3);
  __zof_tensor_wait();
  __syncthreads();
  CopyByThreads(out, tile, size_t(c.count) * c.width * c.elementBytes);
}

constexpr int kShiftWidth = 3;
constexpr int kShiftRows = 5;
constexpr int kShiftRegionRows = kShiftRows + 40;

// Not idempotent: loads rows 0 to 4 of its wave's region and stores them one row down. Every
// thread executes it; issued once per wave, the region moves down by exactly one row.
__global__ void ShiftRowsDown(int* regions) {
  __shared__ int tile[kShiftWidth * kShiftRows];
  const unsigned wave = (threadIdx.x + blockDim.x * threadIdx.y) / 32;
  int* region = regions + wave * kShiftRegionRows * kShiftWidth;
  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(region);
  group0.ldsAddr(tile);
  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(kShiftWidth);
  group1.tensorDim1(kShiftRows);
  group1.tileDim0(kShiftWidth);
  group1.tileDim1(kShiftRows);
  group1.tensorDim0Stride(kShiftWidth);
  __zof_tensor_load_to_shared(group0, group1);
  __zof_tensor_wait();
  group0.globalAddr(region + kShiftWidth);
  __zof_tensor_store_from_shared(group0, group1);
  __zof_tensor_wait();
}

constexpr int kRoundTrip = 16;

// One thread: what shared and global memory hold before and after each wait.
__global__ void ReadAroundWaits(const int* source, int* destination, int* seen) {
  __shared__ int tile[kRoundTrip];
  std::fill(tile, tile + kRoundTrip, -1);
  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(source);
  group0.ldsAddr(tile);
  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(kRoundTrip);
  group1.tileDim0(kRoundTrip);
  __zof_tensor_load_to_shared(group0, group1);
  std::copy(tile, tile + kRoundTrip, seen);
  __zof_tensor_wait();
  std::copy(tile, tile + kRoundTrip, seen + kRoundTrip);
  group0.globalAddr(destination);
  __zof_tensor_store_from_shared(group0, group1);
  std::copy(destination, destination + kRoundTrip, seen + 2 * kRoundTrip);
  __zof_tensor_wait();
  std::copy(destination, destination + kRoundTrip, seen + 3 * kRoundTrip);
}

// One thread: a round trip whose store is never waited for. (With more threads, a later
// thread's first wait would land it.)
__global__ void StoreWithoutWait(const int* source, int* destination) {
  __shared__ int tile[kRoundTrip];
  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(source);
  group0.ldsAddr(tile);
  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(kRoundTrip);
  group1.tileDim0(kRoundTrip);
  __zof_tensor_load_to_shared(group0, group1);
  __zof_tensor_wait();
  group0.globalAddr(destination);
  __zof_tensor_store_from_shared(group0, group1);
}

// One flaw in an otherwise sound descriptor of a whole 6 x 4 tensor of int.
enum class Flaw {
  None,
  TileWiderThanTensor,
  TileDimensionWithoutTensorDimension,
  SharedPastStaticArray,
  SharedPastDynamicMemory,
  SharedAddressOfGlobalMemory,
  GlobalPastAllocation,
  GlobalOutsideAllocations,
  GatherIndexPastRows,
  NoGlobalAddressType,
  Padding,
  GatherStore,
};
constexpr int kFlawWidth = 6;
constexpr int kFlawRows = 4;
constexpr int kFlawElements = kFlawWidth * kFlawRows;

__global__ void MoveWithFlaw(Flaw flaw, bool store, int* buffer, int* unallocated) {
  __shared__ int tile[kFlawElements];
  vesk411_ZARN_GROUP0 group0;
  group0.globalAddr(buffer);
  group0.ldsAddr(tile);
  vesk411_ZARN_GROUP1 group1;
  group1.dataSize(2);
  group1.tensorDim0(kFlawWidth);
  group1.tensorDim1(kFlawRows);
  group1.tileDim0(kFlawWidth);
  group1.tileDim1(kFlawRows);
  group1.tensorDim0Stride(kFlawWidth);
  vesk411_ZARN_GROUP2 group2;
  vesk411_ZARN_GROUP3 group3;
  switch (flaw) {
    case Flaw::None: break;
    // The flaws of the tile and of gather rows stay inside the allocation.
    case Flaw::TileWiderThanTensor: group1.tensorDim0(kFlawWidth - 1); break;
    case Flaw::TileDimensionWithoutTensorDimension: group1.tileDim2(2); break;
    case Flaw::SharedPastStaticArray: group0.m_lds_addr += 4; break;
    case Flaw::SharedPastDynamicMemory: group0.ldsAddr(__zof_dynamic_shared<int>() + 1); break;
    case Flaw::SharedAddressOfGlobalMemory: group0.ldsAddr(buffer); break;
    case Flaw::GlobalPastAllocation: group0.globalAddr(buffer + 1); break;
    case Flaw::GlobalOutsideAllocations: group0.globalAddr(unallocated); break;
    case Flaw::GatherIndexPastRows:
      group0.gatherMode(true);
      group1.tensorDim1(kFlawRows / 2);
      group1.tileDim1(2);
      group2.m_bitfield[0] = 1u | uint32_t(kFlawRows / 2) << 16;
      break;
    case Flaw::NoGlobalAddressType: group0.m_type = 0; break;
    case Flaw::Padding: group1.m_pad_enable = 1; break;
    case Flaw::GatherStore:
      group0.gatherMode(true);
      group1.tileDim1(1);
      break;
  }
  if (store)
    __zof_tensor_store_from_shared(group0, group1, group2, group3);
  else
    __zof_tensor_load_to_shared(group0, group1, group2, group3);
  __zof_tensor_wait();
}

__global__ void WaitOnly() { __zof_tensor_wait(); }

// ---------------------------------------------------------------------------------------------
// Host side

// A byte of every buffer position, unlike its neighbours near and far.
std::byte Pattern(size_t i) {
  uint32_t x = static_cast<uint32_t>(i) * 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return std::byte(x & 0xFF);
}

size_t TileElements(const TileCase& c) {
  size_t elements = 1;
  for (uint32_t extent : c.tile) elements *= std::max(extent, 1u);
  return elements;
}

// The element of the buffer that dense tile element `e` (dimension 0 innermost) stands for.
uint64_t BufferElement(const TileCase& c, size_t e) {
  uint64_t element = c.origin + e % c.tile[0];
  e /= c.tile[0];
  for (int k = 1; k < kMaxRank; ++k) {
    const uint32_t extent = std::max(c.tile[k], 1u);
    element += (e % extent) * c.pitch[k];
    e /= extent;
  }
  return element;
}

// Elements of a buffer that holds the tensor's footprint and a margin after it.
size_t BufferElements(const TileCase& c) {
  uint64_t last = c.origin + c.tensor[0] - 1;
  for (int k = 1; k < kMaxRank; ++k)
    if (c.tensor[k] != 0) last += (c.tensor[k] - 1) * c.pitch[k];
  return last + 8;
}

void RequireSynchronized(zofError_t expected) {
  REQUIRE(zofDeviceSynchronize() == expected);
  zofGetLastError();
  zofExtGetLastError();
}

}  // namespace

TEST_CASE("A tensor load lands the tile densely in shared memory with dimension 0 innermost") {
  const TileCase c = GENERATE(from_range(std::begin(kTileCases), std::end(kTileCases)));
  const bool dynamic = GENERATE(false, true);
  const unsigned blocks = GENERATE(1u, 24u);
  CAPTURE(c.name, dynamic, blocks);
  const size_t bufferBytes = BufferElements(c) * c.elementBytes;
  const size_t tileBytes = TileElements(c) * c.elementBytes;
  ManagedArray<std::byte> buffer(blocks * bufferBytes);
  ManagedArray<std::byte> out(blocks * tileBytes);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = Pattern(i);

  zofLaunchKernelGGL(LoadTile, dim3(blocks), dim3(32), dynamic ? kSharedBytes : 0, nullptr, c,
                     buffer.get(), bufferBytes, out.get(), tileBytes, dynamic);
  RequireSynchronized(zofSuccess);

  for (unsigned b = 0; b < blocks; ++b)
    for (size_t e = 0; e < TileElements(c); ++e)
      for (size_t byte = 0; byte < c.elementBytes; ++byte) {
        const size_t at = b * bufferBytes + BufferElement(c, e) * c.elementBytes + byte;
        INFO("block " << b << ", tile element " << e << ", byte " << byte);
        REQUIRE(out[b * tileBytes + e * c.elementBytes + byte] == Pattern(at));
      }
}

TEST_CASE("A tensor store writes the shared tile to its footprint and nothing else") {
  const TileCase c = GENERATE(from_range(std::begin(kTileCases), std::end(kTileCases)));
  const bool dynamic = GENERATE(false, true);
  CAPTURE(c.name, dynamic);
  const size_t tileBytes = TileElements(c) * c.elementBytes;
  ManagedArray<std::byte> in(tileBytes);
  ManagedArray<std::byte> buffer(BufferElements(c) * c.elementBytes);
  for (size_t i = 0; i < tileBytes; ++i) in[i] = Pattern(i);
  constexpr std::byte kUntouched{0xA5};
  std::fill(buffer.get(), buffer.get() + buffer.size(), kUntouched);

  zofLaunchKernelGGL(StoreTile, dim3(1), dim3(32), dynamic ? kSharedBytes : 0, nullptr, c,
                     in.get(), tileBytes, buffer.get(), dynamic);
  RequireSynchronized(zofSuccess);

  std::vector<std::byte> expected(buffer.size(), kUntouched);
  for (size_t e = 0; e < TileElements(c); ++e)
    std::memcpy(&expected[BufferElement(c, e) * c.elementBytes], &in[e * c.elementBytes],
                c.elementBytes);
  for (size_t i = 0; i < buffer.size(); ++i) {
    INFO("byte " << i);
    REQUIRE(buffer[i] == expected[i]);
  }
}

TEST_CASE("A gather load picks rows by their indices including repeated and reversed ones") {
  const GatherCase c = GENERATE(values<GatherCase>({
      {"16-bit indices", 4, false, 6, 8, 9, 4, 16,
       {5, 0, 7, 2, 6, 3, 1, 4, 4, 1, 3, 6, 2, 7, 0, 5}},
      {"32-bit indices past 65535", 1, true, 2, 70001, 3, 2, 8,
       {70000, 0, 65536, 1, 69999, 65535, 70000, 2}},
  }));
  CAPTURE(c.name);
  ManagedArray<std::byte> buffer(size_t(c.rows) * c.pitch * c.elementBytes);
  const size_t rowBytes = size_t(c.width) * c.elementBytes;
  ManagedArray<std::byte> out(c.count * rowBytes);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = Pattern(i);

  zofLaunchKernelGGL(GatherRows, dim3(1), dim3(32), 0, nullptr, c, buffer.get(), out.get());
  RequireSynchronized(zofSuccess);

  for (uint32_t r = 0; r < c.count; ++r)
    for (size_t byte = 0; byte < rowBytes; ++byte) {
      INFO("tile row " << r << ", byte " << byte);
      REQUIRE(out[r * rowBytes + byte] ==
              Pattern(c.indices[r] * c.pitch * c.elementBytes + byte));
    }
}

TEST_CASE("Each wave issues a tensor operation once however many of its threads execute it") {
  const unsigned threads = GENERATE(1u, 32u, 64u, 72u);
  const unsigned waves = (threads + 31) / 32;
  CAPTURE(threads);
  const size_t regionElements = kShiftRegionRows * kShiftWidth;
  ManagedArray<int> regions(waves * regionElements);
  for (size_t i = 0; i < regions.size(); ++i) regions[i] = int(i);

  zofLaunchKernelGGL(ShiftRowsDown, dim3(1), dim3(threads), 0, nullptr, regions.get());
  RequireSynchronized(zofSuccess);

  for (unsigned w = 0; w < waves; ++w)
    for (int row = 0; row < kShiftRegionRows; ++row)
      for (int column = 0; column < kShiftWidth; ++column) {
        // Row 0 stays, rows 1 to 5 hold the old rows 0 to 4, the rest stays.
        const int source = row >= 1 && row <= kShiftRows ? row - 1 : row;
        INFO("wave " << w << ", row " << row);
        REQUIRE(regions[w * regionElements + row * kShiftWidth + column] ==
                int(w * regionElements + source * kShiftWidth + column));
      }
}

TEST_CASE("An operation's destination keeps its old contents until the wave waits") {
  ManagedArray<int> source(kRoundTrip);
  ManagedArray<int> destination(kRoundTrip);
  ManagedArray<int> seen(4 * kRoundTrip);
  for (int i = 0; i < kRoundTrip; ++i) {
    source[i] = 100 + i;
    destination[i] = -7;
  }

  zofLaunchKernelGGL(ReadAroundWaits, dim3(1), dim3(1), 0, nullptr, source.get(),
                     destination.get(), seen.get());
  RequireSynchronized(zofSuccess);

  for (int i = 0; i < kRoundTrip; ++i) {
    INFO("element " << i);
    CHECK(seen[i] == -1);                            // shared, load issued
    CHECK(seen[kRoundTrip + i] == 100 + i);          // shared, after the wait
    CHECK(seen[2 * kRoundTrip + i] == -7);           // global, store issued
    CHECK(seen[3 * kRoundTrip + i] == 100 + i);      // global, after the wait
  }
}

TEST_CASE("An operation the wave never waited for lands when the block ends") {
  ManagedArray<int> source(kRoundTrip);
  ManagedArray<int> destination(kRoundTrip);
  for (int i = 0; i < kRoundTrip; ++i) source[i] = 100 + i;

  zofLaunchKernelGGL(StoreWithoutWait, dim3(1), dim3(1), 0, nullptr, source.get(),
                     destination.get());
  RequireSynchronized(zofSuccess);

  for (int i = 0; i < kRoundTrip; ++i) CHECK(destination[i] == 100 + i);
}

TEST_CASE("A descriptor that reaches outside its tensor or memory faults the kernel") {
  const auto [flaw, store, expected] = GENERATE(table<Flaw, bool, zofError_t>({
      {Flaw::None, false, zofSuccess},
      {Flaw::None, true, zofSuccess},
      {Flaw::TileWiderThanTensor, false, zofErrorIllegalAddress},
      {Flaw::TileDimensionWithoutTensorDimension, true, zofErrorIllegalAddress},
      {Flaw::SharedPastStaticArray, false, zofErrorIllegalAddress},
      {Flaw::SharedPastDynamicMemory, false, zofErrorIllegalAddress},
      {Flaw::SharedAddressOfGlobalMemory, false, zofErrorIllegalAddress},
      {Flaw::GlobalPastAllocation, true, zofErrorIllegalAddress},
      {Flaw::GlobalOutsideAllocations, false, zofErrorIllegalAddress},
      {Flaw::GatherIndexPastRows, false, zofErrorIllegalAddress},
      {Flaw::NoGlobalAddressType, true, zofErrorIllegalAddress},
      {Flaw::Padding, false, zofErrorIllegalInstruction},
      {Flaw::GatherStore, true, zofErrorIllegalInstruction},
  }));
  CAPTURE(flaw, store);
  ManagedArray<int> buffer(kFlawElements);
  for (int i = 0; i < kFlawElements; ++i) buffer[i] = i;
  std::vector<int> unallocated(kFlawElements, -1);

  // Dynamic shared memory of the tile's size.
  zofLaunchKernelGGL(MoveWithFlaw, dim3(1), dim3(32), kFlawElements * sizeof(int), nullptr,
                     flaw, store, buffer.get(), unallocated.data());
  RequireSynchronized(expected);

  for (int i = 0; i < kFlawElements; ++i) CHECK(buffer[i] == i);
  CHECK(std::count(unallocated.begin(), unallocated.end(), -1) == kFlawElements);
}

TEST_CASE("Processors without the unit fault on their first tensor operation") {
  const int device = GENERATE(0, 1, kDeviceWithoutUnit);
  CAPTURE(device);
  REQUIRE(zofSetDevice(device) == zofSuccess);
  ManagedArray<int> buffer(kFlawElements);
  const zofError_t expected = device == kDeviceWithoutUnit ? zofErrorIllegalInstruction : zofSuccess;

  zofLaunchKernelGGL(WaitOnly, dim3(1), dim3(32), 0, nullptr);
  RequireSynchronized(expected);
  zofLaunchKernelGGL(MoveWithFlaw, dim3(1), dim3(32), 0, nullptr, Flaw::None, false,
                     buffer.get(), nullptr);
  RequireSynchronized(expected);
  REQUIRE(zofSetDevice(0) == zofSuccess);
}

ZOF_REGISTER_KERNELS(LoadTile, StoreTile, GatherRows, ShiftRowsDown, ReadAroundWaits,
                     StoreWithoutWait, MoveWithFlaw, WaitOnly);
