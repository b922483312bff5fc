// Asynchronous copies with attributes: a flat copy and one 3-D operation between pointers with
// their own row lengths and layer heights. Every field is checked before anything is queued;
// the copy itself runs on the stream's worker, in stream order.
#include <cstring>
#include <memory>
#include <optional>
#include <new>

#include "runtime.h"

namespace zof::rt {
namespace {

// How one side of a copy lays its rows out in memory.
struct Layout {
  size_t rowLength;    // bytes from one row to the next
  size_t layerHeight;  // rows from one layer to the next
};

struct StridedCopy {
  std::byte* dst;
  Layout dstLayout;
  const std::byte* src;
  Layout srcLayout;
  zofExtent extent;
};

bool validAccessOrder(zofMemcpySrcAccessOrder order) {
  return order >= zofMemcpySrcAccessOrderStream && order <= zofMemcpySrcAccessOrderAny;
}

// The platform has one host location (id 0) and the visible devices.
bool validHint(const zofMemLocation& hint) {
  switch (hint.type) {
    case zofMemLocationTypeInvalid:
    case zofMemLocationTypeHost:
      return hint.id == 0;
    case zofMemLocationTypeDevice:
      return device(hint.id) != nullptr;
    default:
      return false;
  }
}

bool validAttributes(const zofMemcpyAttributes& attr) {
  return attr.flags == 0 && validAccessOrder(attr.srcAccessOrder) &&
         validHint(attr.srcLocHint) && validHint(attr.dstLocHint);
}

bool validOperand(const zofMemcpy3DOperand& operand) {
  return operand.type == zofMemcpyOperandTypePointer && validHint(operand.op.ptr.locHint);
}

// Bytes from the first to one past the last byte the extent touches, or nothing on overflow.
std::optional<size_t> span(const Layout& layout, const zofExtent& extent) {
  size_t layers = 0, rows = 0, bytes = 0;
  if (__builtin_mul_overflow(extent.depth - 1, layout.layerHeight, &layers) ||
      __builtin_add_overflow(layers, extent.height - 1, &rows) ||
      __builtin_mul_overflow(rows, layout.rowLength, &bytes) ||
      __builtin_add_overflow(bytes, extent.width, &bytes))
    return std::nullopt;
  return bytes;
}

zofError_t checkSide(const void* base, const Layout& layout, const zofExtent& extent) {
  if (layout.rowLength < extent.width || layout.layerHeight < extent.height)
    return zofErrorInvalidValue;
  const std::optional<size_t> bytes = span(layout, extent);
  if (!bytes) return zofErrorInvalidValue;
  return checkRange(base, *bytes);
}

zofError_t checkStridedCopy(const StridedCopy& copy) {
  const zofExtent& extent = copy.extent;
  if (extent.width == 0 || extent.height == 0 || extent.depth == 0) return zofErrorInvalidValue;
  if (zofError_t error = checkSide(copy.dst, copy.dstLayout, extent); error != zofSuccess)
    return error;
  return checkSide(copy.src, copy.srcLayout, extent);
}

void copyRows(const StridedCopy& copy) {
  const zofExtent& extent = copy.extent;
  for (size_t z = 0; z < extent.depth; ++z)
    for (size_t y = 0; y < extent.height; ++y)
      std::memmove(copy.dst + (z * copy.dstLayout.layerHeight + y) * copy.dstLayout.rowLength,
                   copy.src + (z * copy.srcLayout.layerHeight + y) * copy.srcLayout.rowLength,
                   extent.width);
}

// Queues a checked copy. A source that may only be read during the call is staged now, so the
// caller may reuse it as soon as the call returns; the destination is still written in order.
zofError_t enqueueCopy(Stream& stream, StridedCopy copy, zofMemcpySrcAccessOrder order) {
  if (zofError_t error = checkStridedCopy(copy); error != zofSuccess) return error;
  if (order != zofMemcpySrcAccessOrderDuringApiCall) {
    submit(stream, [copy] { copyRows(copy); }, copyPacket(copy.dst, copy.src));
    return zofSuccess;
  }
  const zofExtent& extent = copy.extent;
  std::shared_ptr<std::byte[]> staging;
  try {
    staging = std::make_shared_for_overwrite<std::byte[]>(extent.width * extent.height *
                                                          extent.depth);
  } catch (const std::bad_alloc&) {
    return zofErrorOutOfMemory;
  }
  const Layout packed{extent.width, extent.height};
  copyRows({staging.get(), packed, copy.src, copy.srcLayout, extent});
  copy.src = staging.get();
  copy.srcLayout = packed;
  submit(stream, [copy, staging] { copyRows(copy); }, copyPacket(copy.dst, copy.src));
  return zofSuccess;
}

}  // namespace
}  // namespace zof::rt

using namespace zof::rt;

extern "C" {

zofError_t zofMemcpyWithAttributesAsync(void* dst, const void* src, size_t sizeBytes,
                                        zofMemcpyAttributes* attr, zofStream_t stream) {
  if (attr == nullptr) return record(zofErrorInvalidValue);
  Stream* target = nullptr;
  if (zofError_t error = resolveStream(stream, &target); error != zofSuccess)
    return record(error);
  if (!validAttributes(*attr)) return record(zofErrorInvalidValue);
  // A flat copy is one row of the 3-D form.
  const Layout row{sizeBytes, 1};
  const StridedCopy copy{static_cast<std::byte*>(dst), row, static_cast<const std::byte*>(src),
                         row, zofExtent{sizeBytes, 1, 1}};
  return record(enqueueCopy(*target, copy, attr->srcAccessOrder));
}

zofError_t zofMemcpy3DWithAttributesAsync(zofMemcpy3DBatchOp* op, unsigned long long flags,
                                          zofStream_t stream) {
  if (op == nullptr || flags != 0) return record(zofErrorInvalidValue);
  Stream* target = nullptr;
  if (zofError_t error = resolveStream(stream, &target); error != zofSuccess)
    return record(error);
  if (op->flags != 0 || !validAccessOrder(op->srcAccessOrder) || !validOperand(op->src) ||
      !validOperand(op->dst))
    return record(zofErrorInvalidValue);
  const auto& dst = op->dst.op.ptr;
  const auto& src = op->src.op.ptr;
  const StridedCopy copy{static_cast<std::byte*>(dst.ptr), {dst.rowLength, dst.layerHeight},
                         static_cast<const std::byte*>(src.ptr), {src.rowLength, src.layerHeight},
                         op->extent};
  return record(enqueueCopy(*target, copy, op->srcAccessOrder));
}

}  // extern "C"
