// Decoding of the tensor unit's descriptor words, with the checks that keep a tile inside its
// tensor and inside one allocation.
#include "tensor/tile_descriptor.h"

#include <algorithm>

#include "kernels/kernels.h"

namespace zof::rt::tensor {

namespace {

constexpr uint32_t bits(uint32_t word, int first, int count) {
  return static_cast<uint32_t>((uint64_t(word) >> first) & ((uint64_t(1) << count) - 1));
}
// A value split over two words: `lowCount` bits at the top of `low`, the rest at the bottom of
// `high`.
constexpr uint64_t joined(uint32_t low, int lowFirst, uint32_t high, int highCount) {
  const int lowCount = 32 - lowFirst;
  return uint64_t(bits(low, lowFirst, lowCount)) | uint64_t(bits(high, 0, highCount)) << lowCount;
}

// A descriptor the unit cannot execute as written.
[[noreturn]] void malformed() { faultKernel(zofErrorIllegalInstruction); }
// A descriptor that reaches memory the operation may not touch.
[[noreturn]] void outOfRange() { faultKernel(zofErrorIllegalAddress); }

// The gathered rows: row indices from groups 2 and 3, each below the tensor's row count.
void decodeGather(const uint32_t* group0, const uint32_t* group2, const uint32_t* group3,
                  uint64_t tensorRows, Tile& tile) {
  const bool wideIndices = bits(group0[0], 30, 1) != 0;
  const uint32_t count = tile.tile[1];
  if (count == 0 || count > (wideIndices ? 8u : 16u)) malformed();
  const uint32_t words[8] = {group2[0], group2[1], group2[2], group2[3],
                             group3[0], group3[1], group3[2], group3[3]};
  for (uint32_t r = 0; r < count; ++r) {
    const uint32_t row = wideIndices ? words[r] : bits(words[r / 2], 16 * (r % 2), 16);
    if (row >= tensorRows) outOfRange();
    tile.gatherRows[r] = row;
  }
}

// The global range the tile reaches must lie inside one allocation.
void checkGlobalRange(const Tile& tile) {
  unsigned __int128 lastElement = tile.tile[0] - 1;
  if (tile.gather) {
    const uint32_t lastRow = *std::max_element(tile.gatherRows, tile.gatherRows + tile.tile[1]);
    lastElement += static_cast<unsigned __int128>(lastRow) * tile.step[1];
  } else {
    for (int k = 1; k < tile.rank; ++k)
      lastElement += static_cast<unsigned __int128>(tile.tile[k] - 1) * tile.step[k];
  }
  const unsigned __int128 bytes = (lastElement + 1) * tile.elementBytes;
  const std::optional<Allocation> allocation = findAllocation(tile.global);
  if (!allocation) outOfRange();
  const size_t offset = static_cast<size_t>(tile.global - allocation->base);
  if (bytes > allocation->size - offset) outOfRange();
}

}  // namespace

size_t Tile::rows() const {
  size_t rows = 1;
  for (int k = 1; k < kMaxRank; ++k) rows *= tile[k];
  return rows;
}

Tile decodeTile(const DescriptorWords& words, bool store) {
  static constexpr uint32_t kAbsent[4] = {};
  if (words.group0 == nullptr || words.group1 == nullptr) malformed();
  const uint32_t* g0 = words.group0;
  const uint32_t* g1 = words.group1;
  const uint32_t* g2 = words.group2 ? words.group2 : kAbsent;
  const uint32_t* g3 = words.group3 ? words.group3 : kAbsent;

  // Multicast, atomic barriers, iteration and padding change what moves; the unit has none.
  if (bits(g1[0], 0, 16) != 0 || bits(g1[0], 18, 3) != 0) malformed();
  if (bits(g0[3], 30, 2) != 2) outOfRange();  // words 2 and 3 hold no global address

  Tile tile;
  tile.elementBytes = size_t(1) << bits(g1[0], 16, 2);
  tile.global = reinterpret_cast<std::byte*>(uintptr_t(g0[2]) | uintptr_t(bits(g0[3], 0, 25)) << 32);
  tile.sharedAddress = g0[1];
  tile.gather = bits(g0[0], 31, 1) != 0;

  const uint64_t tensor[kMaxRank] = {joined(g1[1], 16, g1[2], 16), joined(g1[2], 16, g1[3], 16),
                                     g2[0], g2[1], joined(g3[1], 16, g3[2], 16)};
  const uint32_t extent[kMaxRank] = {bits(g1[3], 16, 16), bits(g1[4], 0, 16),
                                     bits(g1[4], 16, 16), bits(g2[3], 16, 16),
                                     bits(g3[2], 16, 16)};
  const uint64_t stride[kMaxRank - 1] = {joined(g1[5], 0, g1[6], 16), joined(g1[6], 16, g1[7], 32),
                                         joined(g2[2], 0, g2[3], 16), joined(g3[0], 0, g3[1], 16)};

  std::fill(std::begin(tile.tile), std::end(tile.tile), 1u);
  if (tile.gather) {
    // Groups 2 and 3 carry row indices: the tensor is rows of dimension 0, and tile
    // dimension 1 counts the rows gathered.
    if (store || words.group2 == nullptr || words.group3 == nullptr) malformed();
    if (extent[0] == 0 || extent[2] != 0) malformed();
    if (extent[0] > tensor[0]) outOfRange();
    tile.rank = 2;
    tile.tile[0] = extent[0];
    tile.tile[1] = extent[1];
    tile.step[1] = stride[0];
    decodeGather(g0, g2, g3, tensor[1], tile);
  } else {
    for (int k = 0; k < kMaxRank; ++k)
      if (tensor[k] != 0) tile.rank = k + 1;
    if (tile.rank == 0) malformed();
    for (int k = 0; k < kMaxRank; ++k) {
      if (extent[k] > tensor[k]) outOfRange();
      if (k < tile.rank && extent[k] == 0) malformed();
      if (k < tile.rank) tile.tile[k] = extent[k];
      if (k >= 1) tile.step[k] = stride[k - 1];
    }
  }
  // Shared addresses are 32-bit: no tile larger than that fits anywhere.
  if (static_cast<unsigned __int128>(tile.rows()) * tile.rowBytes() > UINT32_MAX) outOfRange();
  checkGlobalRange(tile);
  return tile;
}

}  // namespace zof::rt::tensor
