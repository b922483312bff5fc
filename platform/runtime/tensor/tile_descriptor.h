// The tensor unit's descriptors: what the words of groups 0 to 3 say about the tile to move,
// decoded from the words alone and checked against the tensor and the memory registry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zof::rt::tensor {

constexpr int kMaxRank = 5;
constexpr int kMaxGatherRows = 16;

// One tile: global memory as rows of `tile[0]` contiguous elements, shared memory dense with
// dimension 0 innermost.
struct Tile {
  size_t elementBytes = 0;
  int rank = 0;
  uint32_t tile[kMaxRank] = {};  // extents, dimension 0 first; 1 beyond the rank
  // Elements between rows that differ by one in index k (k >= 1); index 0 is contiguous.
  uint64_t step[kMaxRank] = {};
  bool gather = false;
  uint32_t gatherRows[kMaxGatherRows] = {};  // the tensor row of each tile row
  std::byte* global = nullptr;  // element (0, ..., 0) of the tensor
  uint32_t sharedAddress = 0;

  size_t rowBytes() const { return tile[0] * elementBytes; }
  size_t rows() const;
  size_t bytes() const { return rows() * rowBytes(); }

  // Calls visit(row of global memory, byte offset of that row in shared memory) for each row,
  // in shared-memory order.
  template <class Visit>
  void forEachRow(Visit visit) const {
    if (gather) {
      for (uint32_t r = 0; r < tile[1]; ++r)
        visit(global + gatherRows[r] * step[1] * elementBytes, r * rowBytes());
      return;
    }
    uint32_t index[kMaxRank] = {};
    size_t offset = 0;
    for (;;) {
      uint64_t element = 0;
      for (int k = 1; k < kMaxRank; ++k) element += index[k] * step[k];
      visit(global + element * elementBytes, offset);
      offset += rowBytes();
      int k = 1;
      while (k < kMaxRank && ++index[k] == tile[k]) index[k++] = 0;
      if (k == kMaxRank) return;
    }
  }
};

// The groups of one tensor operation; groups 2 and 3 may be null (two-group form).
struct DescriptorWords {
  const uint32_t* group0;
  const uint32_t* group1;
  const uint32_t* group2;
  const uint32_t* group3;
};

// Decodes a load (`store` false) or store descriptor and checks that its tile lies inside its
// tensor and its global range inside one allocation; faults the kernel otherwise. The shared
// range is the caller's to check.
Tile decodeTile(const DescriptorWords& words, bool store);

}  // namespace zof::rt::tensor
