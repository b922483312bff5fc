// Asynchronous copies with attributes, flat and 3-D: a host-device-host round trip on one stream
// shows the pattern after the stream synchronised, and calls without their attributes or
// operation, or with a reserved flag, are rejected.
#include <array>
#include <cstddef>
#include <cstdint>

#include <catch2/catch_test_macros.hpp>

#include "contract_cleanup.h"
#include "zof_test_common.h"
#include "zof_test_context.h"

namespace {

constexpr const char* kTags =
    "[mem_copy_with_attributes][P0][level_0][quick][standard][comprehensive][full][contract]"
    "[vesk101]";

// With 256 bytes, each uint8_t value fits exactly once. For seed 0x42, byte 0 is 0x42, byte 190
// wraps to 0x00 and byte 255 is 0x41.
constexpr size_t kBytes = 256;
using Pattern = std::array<uint8_t, kBytes>;

// Every byte value occurs once, so a copy of the wrong length or offset shows.
Pattern MakePattern(uint8_t seed) {
  Pattern pattern{};
  for (size_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(seed + i);
  return pattern;
}

// Reads of the source are ordered with the stream. Both location hints are of invalid type, so no
// location is suggested, and no flags are set.
zofMemcpyAttributes StreamOrderedAttr() {
  zofMemcpyAttributes attr{};
  attr.srcAccessOrder = zofMemcpySrcAccessOrderStream;
  attr.srcLocHint.type = zofMemLocationTypeInvalid;
  attr.srcLocHint.id = 0;
  attr.dstLocHint.type = zofMemLocationTypeInvalid;
  attr.dstLocHint.id = 0;
  attr.flags = 0;
  return attr;
}

// Both operands are plain pointers whose row length and layer height come from the extent. A {256,
// 1, 1} extent is therefore one contiguous 256-byte row.
zofMemcpy3DBatchOp PointerCopyOp(void* dst, void* src, const zofExtent& extent) {
  const auto pointer_operand = [&extent](void* ptr) {
    zofMemcpy3DOperand operand{};
    operand.type = zofMemcpyOperandTypePointer;
    operand.op.ptr.ptr = ptr;
    operand.op.ptr.rowLength = extent.width;
    operand.op.ptr.layerHeight = extent.height;
    operand.op.ptr.locHint.type = zofMemLocationTypeInvalid;
    operand.op.ptr.locHint.id = 0;
    return operand;
  };
  zofMemcpy3DBatchOp op{};
  op.src = pointer_operand(src);
  op.dst = pointer_operand(dst);
  op.extent = extent;
  op.srcAccessOrder = zofMemcpySrcAccessOrderStream;
  op.flags = 0;
  return op;
}

}  // namespace

// Both copies go on one stream, so the copy back starts after the copy in. The stream is
// synchronised before host_out is compared with the pattern.
TEST_CASE("Contract_MemCopyWithAttributes_ZofMemcpyWithAttributesAsync_HostDeviceHostRoundTrip_IsVisibleAfterSync", kTags) {
  zof::contract::ContractCleanup cleanup;
  const Pattern src = MakePattern(0x42);
  Pattern host_out{};
  void* device = nullptr;
  ZOF_CHECK(zofMalloc(&device, kBytes));
  cleanup.Add([device] { zofFree(device); });

  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));
  cleanup.Add([stream] { zofStreamDestroy(stream); });
  zofMemcpyAttributes attr = StreamOrderedAttr();

  ZOF_CHECK(zofMemcpyWithAttributesAsync(device, src.data(), kBytes, &attr, stream));
  ZOF_CHECK(zofMemcpyWithAttributesAsync(host_out.data(), device, kBytes, &attr, stream));
  ZOF_CHECK(zofStreamSynchronize(stream));
  REQUIRE(host_out == src);
}

TEST_CASE("Contract_MemCopyWithAttributes_ZofMemcpyWithAttributesAsync_NullAttributes_ReturnsInvalidValue", kTags) {
  zof::contract::ContractCleanup cleanup;
  const Pattern src = MakePattern(0x11);
  void* device = nullptr;
  ZOF_CHECK(zofMalloc(&device, kBytes));
  cleanup.Add([device] { zofFree(device); });

  // Only the missing attributes are wrong here; the null stream is left as it is in the other
  // calls.
  ZOF_CHECK_ERROR(zofMemcpyWithAttributesAsync(device, src.data(), kBytes, nullptr, nullptr),
                  zofErrorInvalidValue);
  zofGetLastError();
}

TEST_CASE("Contract_MemCopyWithAttributes_ZofMemcpy3DWithAttributesAsync_HostDeviceHostRoundTrip_IsVisibleAfterSync", kTags) {
  zof::contract::ContractCleanup cleanup;
  const Pattern src = MakePattern(0x73);
  Pattern host_out{};
  const zofExtent extent{kBytes, 1, 1};
  void* device = nullptr;
  ZOF_CHECK(zofMalloc(&device, kBytes));
  cleanup.Add([device] { zofFree(device); });

  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));
  cleanup.Add([stream] { zofStreamDestroy(stream); });

  // The operation only reads its source.
  zofMemcpy3DBatchOp to_device = PointerCopyOp(device, const_cast<uint8_t*>(src.data()), extent);
  // The second argument is the flags value: 0 here is accepted, while the nonzero 1 in the
  // rejection case below must fail.
  ZOF_CHECK(zofMemcpy3DWithAttributesAsync(&to_device, 0, stream));
  zofMemcpy3DBatchOp to_host = PointerCopyOp(host_out.data(), device, extent);
  ZOF_CHECK(zofMemcpy3DWithAttributesAsync(&to_host, 0, stream));
  ZOF_CHECK(zofStreamSynchronize(stream));
  REQUIRE(host_out == src);
}

TEST_CASE("Contract_MemCopyWithAttributes_ZofMemcpy3DWithAttributesAsync_NullOpAndReservedFlags_ReturnInvalidValue", kTags) {
  zof::contract::ContractCleanup cleanup;
  const Pattern src = MakePattern(0x5A);
  const zofExtent extent{kBytes, 1, 1};
  void* device = nullptr;
  ZOF_CHECK(zofMalloc(&device, kBytes));
  cleanup.Add([device] { zofFree(device); });

  // A null operation is rejected first. Then a well-formed operation is rejected only because its
  // flags value is 1. One last-error read afterwards clears what the two calls left.
  ZOF_CHECK_ERROR(zofMemcpy3DWithAttributesAsync(nullptr, 0, nullptr), zofErrorInvalidValue);
  zofMemcpy3DBatchOp op = PointerCopyOp(device, const_cast<uint8_t*>(src.data()), extent);
  ZOF_CHECK_ERROR(zofMemcpy3DWithAttributesAsync(&op, 1, nullptr), zofErrorInvalidValue);
  zofGetLastError();
}
