// Copies with attributes: argument checks, stream ordering, and the placement of 3-D copies
// whose operands have their own row lengths and layer heights.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>

#include "stream_test_support.h"
#include "zof/zof_runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBytes = 256;
// Every DeviceBuffer starts filled with this byte, so a byte still equal to it was never written
// by a copy.
constexpr uint8_t kDeviceFill = 0xEE;

class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t bytes) : bytes_(bytes) {
    REQUIRE(zofMalloc(&ptr_, bytes) == zofSuccess);
    // The fill is what lets the checks tell untouched destination bytes from copied ones.
    REQUIRE(zofMemset(ptr_, kDeviceFill, bytes) == zofSuccess);
  }
  ~DeviceBuffer() { zofFree(ptr_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  std::byte* get() const { return ptr_; }
  // Copies the whole allocation back synchronously, including any bytes past the region a test
  // copied into.
  Bytes read() const {
    Bytes out(bytes_);
    REQUIRE(zofMemcpy(out.data(), ptr_, bytes_, zofMemcpyDeviceToHost) == zofSuccess);
    return out;
  }

 private:
  std::byte* ptr_ = nullptr;
  size_t bytes_;
};

// A user stream, or the null stream. Leaving the scope waits for the stream's work, which may
// still touch the test's buffers.
class TestStream {
 public:
  explicit TestStream(bool user) {
    if (user) REQUIRE(zofStreamCreate(&handle_) == zofSuccess);
  }
  ~TestStream() {
    // With a null handle this waits on the null stream, so both kinds of TestStream drain before
    // the buffers declared earlier are destroyed.
    zofStreamSynchronize(handle_);
    if (handle_ != nullptr) zofStreamDestroy(handle_);
  }
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  zofStream_t get() const { return handle_; }

 private:
  zofStream_t handle_ = nullptr;
};

// Stream work that overwrites a host buffer when the worker reaches it.
struct Fill {
  Bytes* bytes;
  uint8_t value;
  // Has the void(void*) shape of a host-function callback, so zofLaunchHostFunc can queue it with
  // the Fill as its argument.
  static void run(void* fill) {
    auto* self = static_cast<Fill*>(fill);
    std::fill(self->bytes->begin(), self->bytes->end(), self->value);
  }
};

struct Layout {
  size_t rowLength;
  size_t layerHeight;
};

// Builds a single 3-D operation whose operands are plain pointers, each with its own row length
// and layer height, both in bytes per row and rows per layer.
zofMemcpy3DBatchOp pointerCopy(void* dst, Layout dstLayout, const void* src, Layout srcLayout,
                               zofExtent extent, zofMemcpySrcAccessOrder order) {
  const auto operand = [](const void* ptr, Layout layout) {
    zofMemcpy3DOperand result{};
    result.type = zofMemcpyOperandTypePointer;
    // The operand field holds a non-const pointer, so the source pointer's const is cast away. The
    // copy only reads from it.
    result.op.ptr.ptr = const_cast<void*>(ptr);
    result.op.ptr.rowLength = layout.rowLength;
    result.op.ptr.layerHeight = layout.layerHeight;
    return result;
  };
  zofMemcpy3DBatchOp op{};
  op.src = operand(src, srcLayout);
  op.dst = operand(dst, dstLayout);
  op.extent = extent;
  op.srcAccessOrder = order;
  return op;
}

// The two calls, reduced to a contiguous copy of `bytes`.
using ContiguousCopy = zofError_t (*)(void* dst, const void* src, size_t bytes,
                                      zofMemcpySrcAccessOrder order, zofStream_t stream);

zofError_t flatCopy(void* dst, const void* src, size_t bytes, zofMemcpySrcAccessOrder order,
                    zofStream_t stream) {
  zofMemcpyAttributes attr{};
  attr.srcAccessOrder = order;
  return zofMemcpyWithAttributesAsync(dst, src, bytes, &attr, stream);
}

zofError_t rowCopy3D(void* dst, const void* src, size_t bytes, zofMemcpySrcAccessOrder order,
                     zofStream_t stream) {
  // A layout of bytes per row and one row per layer, with an extent of bytes by 1 by 1, makes the
  // 3-D call copy the same contiguous bytes as flatCopy. This lets the ordering tests generate
  // over both calls.
  zofMemcpy3DBatchOp op = pointerCopy(dst, {bytes, 1}, src, {bytes, 1}, {bytes, 1, 1}, order);
  return zofMemcpy3DWithAttributesAsync(&op, 0, stream);
}

template <class Call>
struct Rejection {
  const char* what;
  std::function<void(Call&)> change;
  // Most rejections expect invalid value. Only the ones that pass a bad stream override this
  // default.
  zofError_t expected = zofErrorInvalidValue;
};

// Each rejection returns its code, leaves it as the last error, and queues nothing: the
// destination keeps its fill until the unchanged call is accepted and has run.
template <class Call>
void checkRejections(const Call& valid, const std::vector<Rejection<Call>>& rejections,
                     const DeviceBuffer& destination, const Bytes& source,
                     zofError_t (*issue)(Call&)) {
  for (const auto& rejection : rejections) {
    INFO(rejection.what);
    // Each rejection starts from a fresh copy of the valid call, so exactly one field differs from
    // a call that is accepted.
    Call call = valid;
    rejection.change(call);
    CHECK(issue(call) == rejection.expected);
    CHECK(zofGetLastError() == rejection.expected);
  }
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // Synchronising before the read means a rejected call that had queued a copy after all would
  // show up as changed bytes.
  REQUIRE(destination.read() == Bytes(kBytes, kDeviceFill));

  Call call = valid;
  REQUIRE(issue(call) == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  const Bytes copied = destination.read();
  // Only the source's length is compared. For the 3-D case the source holds 128 bytes and fills
  // the first half of the 256-byte buffer.
  REQUIRE(std::equal(source.begin(), source.end(), copied.begin()));
}

zofStream_t foreignStream() {
  // A static gives an address that stays the same on every call and was never returned by stream
  // creation.
  static int notAStream;
  return reinterpret_cast<zofStream_t>(&notAStream);
}

}  // namespace

TEST_CASE("flat copies with attributes reject every invalid field", "[memcpy_attributes]") {
  DeviceBuffer device(kBytes);
  const Bytes source(kBytes, 0x5A);
  struct FlatCall {
    void* dst;
    const void* src;
    size_t bytes;
    zofMemcpyAttributes attr;
    bool withAttributes;
    zofStream_t stream;
  };
  zofMemcpyAttributes attr{};
  attr.srcAccessOrder = zofMemcpySrcAccessOrderStream;
  attr.srcLocHint = {zofMemLocationTypeHost, 0};
  attr.dstLocHint = {zofMemLocationTypeDevice, 0};
  const FlatCall valid{device.get(), source.data(), kBytes, attr, true, nullptr};

  std::byte* const base = device.get();
  const std::vector<Rejection<FlatCall>> rejections{
      {"no attributes", [](FlatCall& c) { c.withAttributes = false; }},
      {"reserved attribute flag", [](FlatCall& c) { c.attr.flags = 1; }},
      {"access order Invalid",
       [](FlatCall& c) { c.attr.srcAccessOrder = zofMemcpySrcAccessOrderInvalid; }},
      {"access order above Any",
       [](FlatCall& c) {
         // One past the last valid enumerator is built through a cast, giving an order outside the
         // accepted range.
         c.attr.srcAccessOrder = zofMemcpySrcAccessOrder(zofMemcpySrcAccessOrderAny + 1);
       }},
      {"source hint of unknown type",
       [](FlatCall& c) { c.attr.srcLocHint.type = zofMemLocationType(3); }},
      {"destination hint on a missing device",
       [](FlatCall& c) { c.attr.dstLocHint = {zofMemLocationTypeDevice, 99}; }},
      {"host hint with a node id", [](FlatCall& c) { c.attr.srcLocHint.id = 1; }},
      {"zero bytes", [](FlatCall& c) { c.bytes = 0; }},
      {"null destination", [](FlatCall& c) { c.dst = nullptr; }},
      {"null source", [](FlatCall& c) { c.src = nullptr; }},
      {"destination runs past its allocation", [](FlatCall& c) { c.bytes = kBytes + 1; }},
      {"source runs past its allocation", [base](FlatCall& c) { c.src = base + kBytes / 2; }},
      {"unknown stream", [](FlatCall& c) { c.stream = foreignStream(); }, zofErrorInvalidHandle},
  };
  checkRejections<FlatCall>(valid, rejections, device, source, [](FlatCall& c) {
    // A null attributes pointer is passed when withAttributes is cleared, which is the "no
    // attributes" case.
    return zofMemcpyWithAttributesAsync(c.dst, c.src, c.bytes, c.withAttributes ? &c.attr : nullptr,
                                        c.stream);
  });
}

TEST_CASE("3-D copies with attributes reject every invalid field", "[memcpy_attributes]") {
  DeviceBuffer device(kBytes);
  const Bytes source(kBytes / 2, 0x5A);
  struct OpCall {
    zofMemcpy3DBatchOp op;
    bool withOp;
    unsigned long long flags;
    zofStream_t stream;
  };
  // 2 layers of 4 rows of 16 bytes: the first half of the device buffer.
  zofMemcpy3DBatchOp op = pointerCopy(device.get(), {16, 4}, source.data(), {16, 4}, {16, 4, 2},
                                      zofMemcpySrcAccessOrderStream);
  op.src.op.ptr.locHint = {zofMemLocationTypeHost, 0};
  op.dst.op.ptr.locHint = {zofMemLocationTypeDevice, 0};
  const OpCall valid{op, true, 0, nullptr};

  constexpr size_t kHuge = std::numeric_limits<size_t>::max();
  std::byte* const base = device.get();
  const std::vector<Rejection<OpCall>> rejections{
      {"no operation", [](OpCall& c) { c.withOp = false; }},
      {"reserved call flag", [](OpCall& c) { c.flags = 1; }},
      {"reserved call flag in the upper half", [](OpCall& c) { c.flags = 1ull << 32; }},
      {"reserved operation flag", [](OpCall& c) { c.op.flags = 1; }},
      {"access order Invalid",
       [](OpCall& c) { c.op.srcAccessOrder = zofMemcpySrcAccessOrderInvalid; }},
      {"access order above Any",
       [](OpCall& c) {
         c.op.srcAccessOrder = zofMemcpySrcAccessOrder(zofMemcpySrcAccessOrderAny + 1);
       }},
      {"source operand of unknown type",
       [](OpCall& c) { c.op.src.type = zofMemcpy3DOperandType(0); }},
      {"destination operand of unknown type",
       [](OpCall& c) { c.op.dst.type = zofMemcpy3DOperandType(2); }},
      {"zero width", [](OpCall& c) { c.op.extent.width = 0; }},
      {"zero height", [](OpCall& c) { c.op.extent.height = 0; }},
      {"zero depth", [](OpCall& c) { c.op.extent.depth = 0; }},
      {"source row length below the width", [](OpCall& c) { c.op.src.op.ptr.rowLength = 15; }},
      {"destination layer height below the height",
       [](OpCall& c) { c.op.dst.op.ptr.layerHeight = 3; }},
      {"rows overflow the address space", [](OpCall& c) { c.op.src.op.ptr.rowLength = kHuge; }},
      {"layers overflow the address space",
       [](OpCall& c) { c.op.src.op.ptr.layerHeight = kHuge / 2; }},
      {"null source", [](OpCall& c) { c.op.src.op.ptr.ptr = nullptr; }},
      {"null destination", [](OpCall& c) { c.op.dst.op.ptr.ptr = nullptr; }},
      {"destination rows run past the allocation",
       [](OpCall& c) { c.op.dst.op.ptr.rowLength = 64; }},
      {"destination starts too close to the allocation's end",
       [base](OpCall& c) { c.op.dst.op.ptr.ptr = base + 200; }},
      {"hint of unknown type",
       [](OpCall& c) { c.op.src.op.ptr.locHint.type = zofMemLocationType(3); }},
      {"hint on a missing device", [](OpCall& c) { c.op.dst.op.ptr.locHint.id = 99; }},
      {"hint on a negative device", [](OpCall& c) { c.op.dst.op.ptr.locHint.id = -1; }},
      {"unknown stream", [](OpCall& c) { c.stream = foreignStream(); }, zofErrorInvalidHandle},
  };
  checkRejections<OpCall>(valid, rejections, device, source, [](OpCall& c) {
    return zofMemcpy3DWithAttributesAsync(c.withOp ? &c.op : nullptr, c.flags, c.stream);
  });
}

TEST_CASE("copies with attributes run in stream order, not at the call", "[memcpy_attributes]") {
  // Three generators make eight runs: flat or 3-D call, user or null stream, and stream-ordered or
  // at-call source access.
  const ContiguousCopy copy = GENERATE(&flatCopy, &rowCopy3D);
  const bool userStream = GENERATE(true, false);
  // A source read in stream order sees the earlier work's result; one read during the call
  // holds what the source was at the call.
  const auto [order, readsAtCall] = GENERATE(table<zofMemcpySrcAccessOrder, bool>(
      {{zofMemcpySrcAccessOrderStream, false}, {zofMemcpySrcAccessOrderDuringApiCall, true}}));
  INFO("3-D call: " << (copy == &rowCopy3D) << ", user stream: " << userStream
                    << ", access order: " << order);
  constexpr uint8_t kAtCall = 0x11, kWrittenByEarlierWork = 0x22;

  // The source holds 0x11 at the call. The queued Fill rewrites it to 0x22 only when the held
  // stream reaches that work.
  Bytes source(kBytes, kAtCall);
  Bytes host_out(kBytes, 0);
  Fill earlierWork{&source, kWrittenByEarlierWork};
  DeviceBuffer device(kBytes);
  // Declared after the buffers, so its destructor synchronises the stream before they are
  // destroyed.
  TestStream stream(userStream);
  {
    zof::test::StreamGate gate;
    gate.hold(stream.get());
    REQUIRE(zofLaunchHostFunc(stream.get(), &Fill::run, &earlierWork) == zofSuccess);
    // The host-to-device copy uses the order under test. The copy back to host_out is always
    // stream-ordered, so it sees whatever the first copy wrote.
    REQUIRE(copy(device.get(), source.data(), kBytes, order, stream.get()) == zofSuccess);
    REQUIRE(copy(host_out.data(), device.get(), kBytes, zofMemcpySrcAccessOrderStream,
                 stream.get()) == zofSuccess);
    // Both copies are accepted while the stream is still held, and host_out is untouched, so
    // neither copy ran at the call.
    REQUIRE(zofStreamQuery(stream.get()) == zofErrorNotReady);
    REQUIRE(host_out == Bytes(kBytes, 0));
  }
  REQUIRE(zofStreamSynchronize(stream.get()) == zofSuccess);
  REQUIRE(host_out == Bytes(kBytes, readsAtCall ? kAtCall : kWrittenByEarlierWork));
}

TEST_CASE("3-D copies place rows by each operand's row length and layer height",
          "[memcpy_attributes]") {
  struct Shape {
    const char* what;
    zofExtent extent;
    Layout src;
    Layout dst;
  };
  // The shapes cover tight layouts, padding that differs between source and destination, and a
  // layer height above the extent's height on one side only.
  const Shape shape = GENERATE(values<Shape>({
      {"packed", {7, 3, 4}, {7, 3}, {7, 3}},
      {"padded rows and layers on both sides", {7, 3, 4}, {11, 5}, {9, 4}},
      {"one row per layer", {5, 1, 3}, {16, 1}, {8, 2}},
  }));
  const zofMemcpySrcAccessOrder order = GENERATE(zofMemcpySrcAccessOrderStream,
                                                 zofMemcpySrcAccessOrderDuringApiCall,
                                                 zofMemcpySrcAccessOrderAny);
  INFO(shape.what << ", access order " << order);
  const zofExtent& extent = shape.extent;

  // The byte at (x, y, z) of the extent inside a buffer of whole layers, or nothing for padding.
  const auto element = [&extent](Layout layout, size_t offset) -> std::optional<uint8_t> {
    // For the padded source layout {11, 5}, offset 60 gives x = 5, y = 5 % 5 = 0 and z = 60 / 55 =
    // 1, so the byte is 1 + 5 + 32 = 38.
    const size_t x = offset % layout.rowLength;
    const size_t y = offset / layout.rowLength % layout.layerHeight;
    const size_t z = offset / layout.rowLength / layout.layerHeight;
    if (x >= extent.width || y >= extent.height || z >= extent.depth) return std::nullopt;
    // The largest extent here is 7 by 3 by 4, so values reach at most 1 + 6 + 16 + 96 = 119. They
    // are never 0, 0xCC or the device fill, so any misplaced byte is caught.
    return static_cast<uint8_t>(1 + x + 8 * y + 32 * z);
  };
  const auto wholeLayers = [&extent](Layout layout) {
    return layout.rowLength * layout.layerHeight * extent.depth;
  };

  Bytes source(wholeLayers(shape.src));
  for (size_t offset = 0; offset < source.size(); ++offset)
    source[offset] = element(shape.src, offset).value_or(0xCC);
  // A spare layer behind the destination shows writes past its end.
  const size_t deviceBytes = wholeLayers(shape.dst) + shape.dst.rowLength * shape.dst.layerHeight;
  DeviceBuffer device(deviceBytes);

  zofMemcpy3DBatchOp op =
      pointerCopy(device.get(), shape.dst, source.data(), shape.src, extent, order);
  REQUIRE(zofMemcpy3DWithAttributesAsync(&op, 0, nullptr) == zofSuccess);
  REQUIRE(zofStreamSynchronize(nullptr) == zofSuccess);

  const Bytes copied = device.read();
  for (size_t offset = 0; offset < deviceBytes; ++offset) {
    INFO("destination offset " << offset);
    // Each destination byte must equal the extent byte at its own coordinates, or still hold the
    // fill where it is padding or lies past the copied layers.
    CHECK(copied[offset] == element(shape.dst, offset).value_or(kDeviceFill));
  }
}

TEST_CASE("copies with attributes on the null stream wait for earlier work of blocking streams",
          "[memcpy_attributes]") {
  const ContiguousCopy copy = GENERATE(&flatCopy, &rowCopy3D);
  INFO("3-D call: " << (copy == &rowCopy3D));
  Bytes source(kBytes, 0x11);
  Fill earlierWork{&source, 0x22};
  DeviceBuffer device(kBytes);
  TestStream blocking(true);
  zof::test::StreamGate gate;
  gate.hold(blocking.get());
  REQUIRE(zofLaunchHostFunc(blocking.get(), &Fill::run, &earlierWork) == zofSuccess);
  // The copy goes on the null stream while the Fill waits on the held blocking stream.
  REQUIRE(copy(device.get(), source.data(), kBytes, zofMemcpySrcAccessOrderStream, nullptr) ==
          zofSuccess);
  // Held behind the blocking stream, the copy cannot finish while the gate is shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CHECK(zofStreamQuery(nullptr) == zofErrorNotReady);
  gate.open();
  REQUIRE(zofStreamSynchronize(nullptr) == zofSuccess);
  // Finding 0x22 shows the null-stream copy read the source only after the blocking stream's Fill
  // had run.
  CHECK(device.read() == Bytes(kBytes, 0x22));
}

TEST_CASE("a strided copy may end exactly where its allocation ends", "[memcpy_attributes]") {
  const zofExtent extent{8, 4, 2};
  const Layout padded{16, 5};
  const Layout packed{extent.width, extent.height};
  // (5 * (2 - 1) + 4 - 1) * 16 + 8 = 136 bytes: the last row ends there, with no trailing padding
  // after it. A full 16 * 5 * 2 layout would need 160 bytes.
  const size_t deviceBytes =
      (padded.layerHeight * (extent.depth - 1) + extent.height - 1) * padded.rowLength +
      extent.width;
  DeviceBuffer device(deviceBytes);
  const Bytes source(extent.width * extent.height * extent.depth, 0x5A);
  zofMemcpy3DBatchOp op = pointerCopy(device.get(), padded, source.data(), packed, extent,
                                      zofMemcpySrcAccessOrderStream);
  REQUIRE(zofMemcpy3DWithAttributesAsync(&op, 0, nullptr) == zofSuccess);
  REQUIRE(zofStreamSynchronize(nullptr) == zofSuccess);
  const Bytes copied = device.read();
  CHECK(copied.front() == 0x5A);
  // The final byte of the 136-byte allocation is the last byte the copy writes, so its value shows
  // the copy reached the exact end.
  CHECK(copied.back() == 0x5A);
}
