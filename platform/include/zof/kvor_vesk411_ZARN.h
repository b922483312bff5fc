// Device header of the ZARN tensor unit (vesk411, vesk412): the four descriptor groups a kernel
// fills to describe a tile of a tensor in global memory, and the unit's operations.
//
// A wave (32 consecutive threads of a block) issues each tensor operation once, however many of
// its threads execute the call. An operation writes its destination when the wave waits
// (__zof_tensor_wait) or ends, not before: reading the destination before the wait sees the old
// contents, and a store takes what shared memory holds when it is issued. A descriptor that
// reaches outside the tensor, the block's shared memory or every allocation faults the kernel;
// so does any tensor operation on a processor without the unit.
//
//   __shared__ int tile[64];
//   vesk411_ZARN_GROUP0 group0;
//   group0.globalAddr(source);
//   group0.ldsAddr(tile);
//   vesk411_ZARN_GROUP1 group1;
//   group1.dataSize(2);  // 4-byte elements
//   ...
//   __zof_tensor_load_to_shared(group0, group1);
//   __zof_tensor_wait();
#pragma once

#include <cstddef>
#include <cstdint>

#include "zof/zof_runtime.h"

// ---------------------------------------------------------------------------------------------
// Built-ins of the unit, implemented by the runtime. Groups 2 and 3 may be null (two-group form).

ZOF_API void __zof_tensor_load_words(const uint32_t* group0, const uint32_t* group1,
                                     const uint32_t* group2, const uint32_t* group3);
ZOF_API void __zof_tensor_store_words(const uint32_t* group0, const uint32_t* group1,
                                      const uint32_t* group2, const uint32_t* group3);
// Returns when every tensor operation the calling thread's wave issued so far has landed.
ZOF_API void __zof_tensor_wait(void);

// 32-bit shared-memory addresses as the unit takes them. The block's dynamic shared memory
// starts at address 0; a static __shared__ object gets its address, after the dynamic shared
// memory, when the block first asks for it.
ZOF_API uint32_t __zof_static_shared_address(const void* object, size_t bytes);
// Of a place in the dynamic shared memory or in a static object known to the block; faults
// the kernel for any other pointer.
ZOF_API uint32_t __zof_shared_address(const void* pointer);

// ---------------------------------------------------------------------------------------------
// Descriptor groups: named bit fields over the words the unit reads (bit 0 is the least
// significant bit of a word). Values wider than one field are split: tensor dimensions 0, 1
// and 4 keep bits 0-15 in `_lo` and bits 16-31 in `_hi`; the 48-bit strides of dimensions 0, 2
// and 3 keep bits 0-31 in `_lo` and bits 32-47 in `_hi`, that of dimension 1 bits 0-15 in `_lo`
// and bits 16-47 in `_hi`. Strides count elements: the stride of dimension k is the step of
// index k + 1.

// Where the tile is: shared-memory and global addresses, and the mode of the operation.
union vesk411_ZARN_GROUP0 {
  struct {
    uint32_t m_count : 2;
    uint32_t m_is_restore : 1;
    uint32_t m_is_store : 1;
    uint32_t m_nv : 1;
    uint32_t m_scope_trait : 2;
    uint32_t m_th : 3;
    uint32_t m_reserved_space : 20;
    uint32_t m_gather_index_size : 1;  // 0: 16-bit row indices, 1: 32-bit
    uint32_t m_gather_mode : 1;
    uint32_t m_lds_addr : 32;
    uint32_t m_global_addr_lo : 32;
    uint32_t m_global_addr_hi : 25;
    uint32_t m_reserved2 : 5;
    uint32_t m_type : 2;  // 2: words 2 and 3 hold a global address
  };
  uint32_t m_bitfield[4];

  vesk411_ZARN_GROUP0() : m_bitfield{1, 0, 0, 0} {}

  void globalAddr(const void* address) {
    const auto value = reinterpret_cast<uintptr_t>(address);
    m_global_addr_lo = static_cast<uint32_t>(value);
    m_global_addr_hi = static_cast<uint32_t>(value >> 32);
    m_type = 2;
  }
  // A static __shared__ array: its extent becomes part of the block's shared memory.
  template <class T, size_t N>
  void ldsAddr(T (&shared)[N]) {
    m_lds_addr = __zof_static_shared_address(shared, sizeof(shared));
  }
  // A place in the block's dynamic shared memory or inside a static array made known before.
  void ldsAddr(const void* shared) { m_lds_addr = __zof_shared_address(shared); }
  // Rows picked by the indices that groups 2 and 3 carry, two 16-bit or one 32-bit per word.
  void gatherMode(bool enable, bool indices32Bit = false) {
    m_gather_mode = enable;
    m_gather_index_size = indices32Bit;
  }
};

// Element size, dimensions 0 and 1 of the tensor and the tile, tile dimension 2, strides 0, 1.
union vesk411_ZARN_GROUP1 {
  struct {
    uint32_t m_workgroup_mask : 16;
    uint32_t m_data_size : 2;  // element size 1 << m_data_size bytes
    uint32_t m_atomic_barrier_enable : 1;
    uint32_t m_iterate_enable : 1;
    uint32_t m_pad_enable : 1;
    uint32_t m_early_timeout : 1;
    uint32_t m_pad_interval : 3;
    uint32_t m_pad_amount : 7;
    uint32_t m_atomic_barrier_address : 16;
    uint32_t m_tensor_dim0_lo : 16;
    uint32_t m_tensor_dim0_hi : 16;
    uint32_t m_tensor_dim1_lo : 16;
    uint32_t m_tensor_dim1_hi : 16;
    uint32_t m_tile_dim0 : 16;
    uint32_t m_tile_dim1 : 16;
    uint32_t m_tile_dim2 : 16;
    uint32_t m_tensor_dim0_stride_lo : 32;
    uint32_t m_tensor_dim0_stride_hi : 16;
    uint32_t m_tensor_dim1_stride_lo : 16;
    uint32_t m_tensor_dim1_stride_hi : 32;
  };
  uint32_t m_bitfield[8];

  vesk411_ZARN_GROUP1() : m_bitfield{} {}

  void dataSize(uint32_t code) { m_data_size = code; }
  void tensorDim0(uint32_t extent) {
    m_tensor_dim0_lo = extent;
    m_tensor_dim0_hi = extent >> 16;
  }
  void tensorDim1(uint32_t extent) {
    m_tensor_dim1_lo = extent;
    m_tensor_dim1_hi = extent >> 16;
  }
  void tileDim0(uint32_t extent) { m_tile_dim0 = extent; }
  void tileDim1(uint32_t extent) { m_tile_dim1 = extent; }
  void tileDim2(uint32_t extent) { m_tile_dim2 = extent; }
  void tensorDim0Stride(uint64_t stride) {
    m_tensor_dim0_stride_lo = static_cast<uint32_t>(stride);
    m_tensor_dim0_stride_hi = static_cast<uint32_t>(stride >> 32);
  }
  void tensorDim1Stride(uint64_t stride) {
    m_tensor_dim1_stride_lo = static_cast<uint32_t>(stride);
    m_tensor_dim1_stride_hi = static_cast<uint32_t>(stride >> 16);
  }
};

// Tensor dimensions 2 and 3, stride 2, tile dimension 3 (in gather mode: row indices 0-7).
union vesk411_ZARN_GROUP2 {
  struct {
    uint32_t m_tensor_dim2 : 32;
    uint32_t m_tensor_dim3 : 32;
    uint32_t m_tensor_dim2_stride_lo : 32;
    uint32_t m_tensor_dim2_stride_hi : 16;
    uint32_t m_tile_dim3 : 16;
  };
  uint32_t m_bitfield[4];

  vesk411_ZARN_GROUP2() : m_bitfield{} {}

  void tensorDim2(uint32_t extent) { m_tensor_dim2 = extent; }
  void tensorDim3(uint32_t extent) { m_tensor_dim3 = extent; }
  void tileDim3(uint32_t extent) { m_tile_dim3 = extent; }
  void tensorDim2Stride(uint64_t stride) {
    m_tensor_dim2_stride_lo = static_cast<uint32_t>(stride);
    m_tensor_dim2_stride_hi = static_cast<uint32_t>(stride >> 32);
  }
};

// Stride 3, tensor and tile dimension 4 (in gather mode: row indices 8-15).
union vesk411_ZARN_GROUP3 {
  struct {
    uint32_t m_tensor_dim3_stride_lo : 32;
    uint32_t m_tensor_dim3_stride_hi : 16;
    uint32_t m_tensor_dim_4_lo : 16;
    uint32_t m_tensor_dim_4_hi : 16;
    uint32_t m_tile_dim4 : 16;
    uint32_t m_sgpr3_reserved : 32;
  };
  uint32_t m_bitfield[4];

  vesk411_ZARN_GROUP3() : m_bitfield{} {}

  void tensorDim3Stride(uint64_t stride) {
    m_tensor_dim3_stride_lo = static_cast<uint32_t>(stride);
    m_tensor_dim3_stride_hi = static_cast<uint32_t>(stride >> 32);
  }
  void tensorDim4(uint32_t extent) {
    m_tensor_dim_4_lo = extent;
    m_tensor_dim_4_hi = extent >> 16;
  }
  void tileDim4(uint32_t extent) { m_tile_dim4 = extent; }
};

// ---------------------------------------------------------------------------------------------
// Operations

static_assert(sizeof(vesk411_ZARN_GROUP0) == 16 && sizeof(vesk411_ZARN_GROUP1) == 32 &&
                  sizeof(vesk411_ZARN_GROUP2) == 16 && sizeof(vesk411_ZARN_GROUP3) == 16,
              "the groups are exactly their words");

// Tile from global to shared memory, and back; the two-group form has no dimension beyond 2.
inline void __zof_tensor_load_to_shared(const vesk411_ZARN_GROUP0& group0,
                                        const vesk411_ZARN_GROUP1& group1) {
  __zof_tensor_load_words(group0.m_bitfield, group1.m_bitfield, nullptr, nullptr);
}
inline void __zof_tensor_load_to_shared(const vesk411_ZARN_GROUP0& group0,
                                        const vesk411_ZARN_GROUP1& group1,
                                        const vesk411_ZARN_GROUP2& group2,
                                        const vesk411_ZARN_GROUP3& group3) {
  __zof_tensor_load_words(group0.m_bitfield, group1.m_bitfield, group2.m_bitfield,
                          group3.m_bitfield);
}
inline void __zof_tensor_store_from_shared(const vesk411_ZARN_GROUP0& group0,
                                           const vesk411_ZARN_GROUP1& group1) {
  __zof_tensor_store_words(group0.m_bitfield, group1.m_bitfield, nullptr, nullptr);
}
inline void __zof_tensor_store_from_shared(const vesk411_ZARN_GROUP0& group0,
                                           const vesk411_ZARN_GROUP1& group1,
                                           const vesk411_ZARN_GROUP2& group2,
                                           const vesk411_ZARN_GROUP3& group3) {
  __zof_tensor_store_words(group0.m_bitfield, group1.m_bitfield, group2.m_bitfield,
                           group3.m_bitfield);
}
