// Helpers shared by the graph test programs: kernel-node parameters that own their argument
// values, node creation and device delays (and, from stream_test_support.h, the stream gate).
#pragma once

#include <array>
#include <catch2/catch_test_macros.hpp>
#include <tuple>
#include <vector>

#include "stream_test_support.h"
#include "zof/zof_runtime.h"

namespace zof::test {

using Nodes = std::vector<zofGraphNode_t>;

// The parameters of one kernel node: a block of `threads` threads (or a grid of such blocks)
// running `kernel` with the given argument values, which this object holds while the runtime
// copies them.
template <class... Params>
class KernelCall {
 public:
  template <class... Args>
  KernelCall(void (*kernel)(Params...), unsigned threads, Args... args)
      : values_(args...),
        addresses_(
            std::apply([](auto&... v) { return Addresses{static_cast<void*>(&v)...}; }, values_)) {
    params_.func = reinterpret_cast<void*>(kernel);
    params_.gridDim = dim3(1);
    params_.blockDim = dim3(threads);
    params_.kernelParams = addresses_.data();
  }
  KernelCall(const KernelCall&) = delete;
  KernelCall& operator=(const KernelCall&) = delete;

  // Several blocks instead of one.
  KernelCall& grid(dim3 blocks) {
    params_.gridDim = blocks;
    return *this;
  }

  const zofKernelNodeParams* params() const { return &params_; }

 private:
  using Addresses = std::array<void*, sizeof...(Params)>;
  std::tuple<Params...> values_;
  Addresses addresses_;
  zofKernelNodeParams params_{};
};

template <class... Params>
zofGraphNode_t AddKernel(zofGraph_t graph, const Nodes& dependencies,
                         const KernelCall<Params...>& call) {
  zofGraphNode_t node = nullptr;
  REQUIRE(zofGraphAddKernelNode(&node, graph, dependencies.data(), dependencies.size(),
                                call.params()) == zofSuccess);
  return node;
}

inline zofGraphNode_t AddEmpty(zofGraph_t graph, const Nodes& dependencies) {
  zofGraphNode_t node = nullptr;
  REQUIRE(zofGraphAddEmptyNode(&node, graph, dependencies.data(), dependencies.size()) ==
          zofSuccess);
  return node;
}

inline zofGraphNode_t AddChild(zofGraph_t graph, const Nodes& dependencies, zofGraph_t child) {
  zofGraphNode_t node = nullptr;
  REQUIRE(zofGraphAddChildGraphNode(&node, graph, dependencies.data(), dependencies.size(),
                                    child) == zofSuccess);
  return node;
}

inline zofGraphNode_t AddHost(zofGraph_t graph, const Nodes& dependencies, zofHostFn_t fn,
                              void* userData) {
  zofHostNodeParams params{fn, userData};
  zofGraphNode_t node = nullptr;
  REQUIRE(zofGraphAddHostNode(&node, graph, dependencies.data(), dependencies.size(), &params) ==
          zofSuccess);
  return node;
}

inline zofGraph_t MakeGraph() {
  zofGraph_t graph = nullptr;
  REQUIRE(zofGraphCreate(&graph, 0) == zofSuccess);
  return graph;
}

inline zofGraphExec_t Instantiate(zofGraph_t graph) {
  zofGraphExec_t exec = nullptr;
  REQUIRE(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0) == zofSuccess);
  return exec;
}

// Device wall-clock ticks in `ms` milliseconds on the current device.
inline long long WallClockTicks(int ms) {
  int device = 0;
  int rateKhz = 0;
  REQUIRE(zofGetDevice(&device) == zofSuccess);
  REQUIRE(zofDeviceGetAttribute(&rateKhz, zofDeviceAttributeWallClockRate, device) == zofSuccess);
  return static_cast<long long>(rateKhz) * ms;
}

}  // namespace zof::test
