// Every enum-typed field or parameter the runtime takes from a caller: any int outside the
// enumeration, the extremes included, is refused with the call's own code, and the same call
// with a valid value succeeds.
#include <catch2/catch_test_macros.hpp>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "zof/zof_runtime.h"

namespace {

// A kernel with an empty body. It gives zofFuncSetAttribute and zofFuncSetSharedMemConfig a
// registered function to act on.
__global__ void Nothing() {}

}  // namespace

ZOF_REGISTER_KERNELS(Nothing);

namespace {

constexpr size_t kBytes = 64;

// One enum-typed field or parameter: a value that must succeed, the extra values that must fail,
// and the code the failures must return.
struct EnumField {
  std::string name;
  int valid;
  std::vector<int> invalid;  // besides -1, INT_MIN and INT_MAX: just past the ends, and gaps
  // The code each call with an invalid value must return, and the code zofGetLastError must then
  // report.
  zofError_t refusal;
  // Makes the whole call with the given raw int in the field under test and returns the call's
  // result.
  std::function<zofError_t(int)> call;
};

// A plain cast with no range check, so out-of-range ints reach the runtime unchanged.
template <class Enum>
Enum as(int value) {
  return static_cast<Enum>(value);
}

// Starts from all zeros and sets only the access order, which gives a valid baseline in which each
// row changes a single field.
zofMemcpyAttributes FlatAttributes() {
  zofMemcpyAttributes attributes{};
  attributes.srcAccessOrder = zofMemcpySrcAccessOrderStream;
  return attributes;
}

// A single row of kBytes bytes from `src` to `dst`, with an extent of kBytes by 1 by 1. Both
// operands are pointers with a value-initialised location hint.
zofMemcpy3DBatchOp RowCopy(void* dst, const void* src) {
  zofMemcpy3DBatchOp op{};
  op.src.type = zofMemcpyOperandTypePointer;
  op.src.op.ptr = {const_cast<void*>(src), kBytes, 1, {}};
  op.dst.type = zofMemcpyOperandTypePointer;
  op.dst.op.ptr = {dst, kBytes, 1, {}};
  op.extent = {kBytes, 1, 1};
  op.srcAccessOrder = zofMemcpySrcAccessOrderStream;
  return op;
}

}  // namespace

TEST_CASE("Enum values outside their enumeration are refused with the call's own code") {
  void* device = nullptr;
  REQUIRE(zofMalloc(&device, kBytes) == zofSuccess);
  std::vector<unsigned char> host(kBytes);
  zofGraph_t graph = nullptr;
  REQUIRE(zofGraphCreate(&graph, 0) == zofSuccess);
  const void* kernel = reinterpret_cast<const void*>(Nothing);

  // The setter is captured by value because it is a temporary at the call site. Everything else is
  // captured by reference.
  auto flatField = [&](auto field) {
    return [&, field](int value) {
      zofMemcpyAttributes attributes = FlatAttributes();
      field(attributes, value);
      return zofMemcpyWithAttributesAsync(device, host.data(), kBytes, &attributes, nullptr);
    };
  };
  auto batchField = [&](auto field) {
    return [&, field](int value) {
      zofMemcpy3DBatchOp op = RowCopy(device, host.data());
      field(op, value);
      return zofMemcpy3DWithAttributesAsync(&op, 0, nullptr);
    };
  };

  // 3 is listed as an extra invalid location type, on top of -1, INT_MIN and INT_MAX.
  const std::vector<int> locationTypeGap = {3};
  // zofMemcpySrcAccessOrderInvalid is itself refused, as is 4.
  const std::vector<int> accessOrderEnds = {zofMemcpySrcAccessOrderInvalid, 4};
  const EnumField fields[] = {
      {"zofMemcpy kind", zofMemcpyHostToDevice, {5}, zofErrorInvalidMemcpyDirection,
       [&](int v) { return zofMemcpy(device, host.data(), kBytes, as<zofMemcpyKind>(v)); }},
      {"zofMemcpyAsync kind", zofMemcpyDefault, {5}, zofErrorInvalidMemcpyDirection,
       [&](int v) {
         return zofMemcpyAsync(device, host.data(), kBytes, as<zofMemcpyKind>(v), nullptr);
       }},
      {"zofGraphAddMemcpyNode1D kind", zofMemcpyHostToHost, {5}, zofErrorInvalidMemcpyDirection,
       [&](int v) {
         zofGraphNode_t node = nullptr;
         // Each accepted call adds a node to `graph`. Those nodes go when the graph is destroyed
         // at the end.
         return zofGraphAddMemcpyNode1D(&node, graph, nullptr, 0, device, host.data(), kBytes,
                                        as<zofMemcpyKind>(v));
       }},
      {"zofMemcpyAttributes::srcAccessOrder", zofMemcpySrcAccessOrderAny, accessOrderEnds,
       zofErrorInvalidValue, flatField([](zofMemcpyAttributes& a, int v) {
         a.srcAccessOrder = as<zofMemcpySrcAccessOrder>(v);
       })},
      {"zofMemcpyAttributes::srcLocHint.type", zofMemLocationTypeHost, locationTypeGap,
       zofErrorInvalidValue, flatField([](zofMemcpyAttributes& a, int v) {
         a.srcLocHint.type = as<zofMemLocationType>(v);
       })},
      {"zofMemcpyAttributes::dstLocHint.type", zofMemLocationTypeDevice, locationTypeGap,
       zofErrorInvalidValue, flatField([](zofMemcpyAttributes& a, int v) {
         a.dstLocHint.type = as<zofMemLocationType>(v);
       })},
      {"zofMemcpy3DBatchOp::srcAccessOrder", zofMemcpySrcAccessOrderDuringApiCall,
       accessOrderEnds, zofErrorInvalidValue, batchField([](zofMemcpy3DBatchOp& op, int v) {
         op.srcAccessOrder = as<zofMemcpySrcAccessOrder>(v);
       })},
      {"zofMemcpy3DBatchOp::src.type", zofMemcpyOperandTypePointer, {0, 2},
       zofErrorInvalidValue, batchField([](zofMemcpy3DBatchOp& op, int v) {
         op.src.type = as<zofMemcpy3DOperandType>(v);
       })},
      {"zofMemcpy3DBatchOp::dst.type", zofMemcpyOperandTypePointer, {0, 2},
       zofErrorInvalidValue, batchField([](zofMemcpy3DBatchOp& op, int v) {
         op.dst.type = as<zofMemcpy3DOperandType>(v);
       })},
      {"zofMemcpy3DBatchOp::src.op.ptr.locHint.type", zofMemLocationTypeHost, locationTypeGap,
       zofErrorInvalidValue, batchField([](zofMemcpy3DBatchOp& op, int v) {
         op.src.op.ptr.locHint.type = as<zofMemLocationType>(v);
       })},
      {"zofMemcpy3DBatchOp::dst.op.ptr.locHint.type", zofMemLocationTypeDevice, locationTypeGap,
       zofErrorInvalidValue, batchField([](zofMemcpy3DBatchOp& op, int v) {
         op.dst.op.ptr.locHint.type = as<zofMemLocationType>(v);
       })},
      {"zofDeviceGetAttribute attribute", zofDeviceAttributeWallClockRate,
       {0, 9, 11, 17, 10016, 10018}, zofErrorInvalidValue,
       [](int v) {
         int value = 0;
         // Every attribute value is asked of device 0.
         return zofDeviceGetAttribute(&value, as<zofDeviceAttribute_t>(v), 0);
       }},
      {"zofFuncSetAttribute attribute", zofFuncAttributePreferredSharedMemoryCarveout,
       {0, 7, 10}, zofErrorInvalidValue,
       [&](int v) { return zofFuncSetAttribute(kernel, as<zofFuncAttribute>(v), 0); }},
      {"zofFuncSetSharedMemConfig config", zofSharedMemBankSizeEightByte, {3},
       zofErrorInvalidValue,
       [&](int v) { return zofFuncSetSharedMemConfig(kernel, as<zofSharedMemConfig>(v)); }},
  };

  for (const EnumField& field : fields) {
    CAPTURE(field.name);
    // The valid value must succeed first, so a refusal cannot come from the rest of the call's
    // arguments.
    CHECK(field.call(field.valid) == zofSuccess);
    // The extremes are checked for every row, and each row's own extras are appended after them.
    std::vector<int> values = {-1, INT_MIN, INT_MAX};
    values.insert(values.end(), field.invalid.begin(), field.invalid.end());
    for (int value : values) {
      CAPTURE(value);
      CHECK(field.call(value) == field.refusal);
      CHECK(zofGetLastError() == field.refusal);
    }
  }
  // Waits for the asynchronous copies from `host` before the graph and the device memory are
  // released.
  CHECK(zofDeviceSynchronize() == zofSuccess);
  CHECK(zofGraphDestroy(graph) == zofSuccess);
  CHECK(zofFree(device) == zofSuccess);
}
