// The graph API's contract: every bad argument gets its own error and changes nothing,
// identifiers tell objects apart, and nodes keep copies of what they were given.
#include <catch2/catch_test_macros.hpp>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "graph_test_support.h"
#include "zof/zof_runtime.h"

using namespace zof::test;

namespace {

// Only thread 0 stores, so a launch with many threads still writes `value` exactly once.
__global__ void Mark(int* p, int value) {
  if (threadIdx.x == 0) *p = value;
}

ZOF_REGISTER_KERNELS(Mark);

// An ordinary function that was never registered as a kernel, so naming it gives
// zofErrorInvalidDeviceFunction.
void NotAKernel(int*, int) {}

// One call that must fail, a label for the capture, and the error it must return.
struct BadCall {
  const char* call;
  std::function<zofError_t()> run;
  zofError_t expected;
};

std::vector<int> ReadBack(const int* device, size_t count) {
  std::vector<int> host(count);
  // REQUIRE inside the helper ends the whole test case if the copy fails.
  REQUIRE(zofMemcpy(host.data(), device, count * sizeof(int), zofMemcpyDeviceToHost) == zofSuccess);
  return host;
}

}  // namespace

TEST_CASE("Bad arguments get a precise error and last error and change nothing") {
  int* d = nullptr;
  REQUIRE(zofMalloc(&d, 16 * sizeof(int)) == zofSuccess);
  // Zeroing first means the readback at the end shows only what the executable graph wrote.
  REQUIRE(zofMemset(d, 0, 16 * sizeof(int)) == zofSuccess);

  zofGraph_t graph = MakeGraph();
  zofGraphNode_t empty = AddEmpty(graph, {});
  zofGraphNode_t kernel = AddKernel(graph, {}, KernelCall(Mark, 1, d, 1));
  zofGraph_t oneKernel = MakeGraph();
  AddKernel(oneKernel, {}, KernelCall(Mark, 1, d + 1, 1));
  zofGraphNode_t child = AddChild(graph, {}, oneKernel);
  zofGraphExec_t exec = Instantiate(graph);
  // `late` is added after instantiation, so `exec` does not know it.
  zofGraphNode_t late = AddEmpty(graph, {});  // not part of `exec`

  zofGraph_t other = MakeGraph();
  zofGraphNode_t foreign = AddEmpty(other, {});
  zofGraph_t twoKernels = MakeGraph();
  // Two kernels, the second depending on the first: a shape that differs from the single kernel of
  // `oneKernel`.
  AddKernel(twoKernels, {AddKernel(twoKernels, {}, KernelCall(Mark, 1, d + 2, 1))},
            KernelCall(Mark, 1, d + 3, 1));

  zofGraph_t destroyedGraph = MakeGraph();
  zofGraphNode_t destroyedNode = AddEmpty(destroyedGraph, {});
  REQUIRE(zofGraphDestroy(destroyedGraph) == zofSuccess);
  // Instantiated from a live graph and then destroyed, to give a stale executable-graph handle.
  zofGraphExec_t destroyedExec = Instantiate(graph);
  REQUIRE(zofGraphExecDestroy(destroyedExec) == zofSuccess);
  zofStream_t destroyedStream = nullptr;
  REQUIRE(zofStreamCreate(&destroyedStream) == zofSuccess);
  REQUIRE(zofStreamDestroy(destroyedStream) == zofSuccess);

  // `good` would write 2 to d[0]. The readback of 1 at the end shows that no rejected update used
  // it.
  const KernelCall good(Mark, 1, d, 2);
  const KernelCall unknown(NotAKernel, 1, d, 2);
  // Output slots shared by every call. `newGraph` and `newExec` are checked at the end to show
  // that refused calls left them null.
  zofGraphNode_t node = nullptr;
  zofGraph_t newGraph = nullptr;
  zofGraphExec_t newExec = nullptr;
  unsigned id = 0;
  unsigned long long toolsId = 0;
  const auto addEmpty = [&](std::vector<zofGraphNode_t> dependencies) {
    return zofGraphAddEmptyNode(&node, graph, dependencies.data(), dependencies.size());
  };
  // With 16 ints (64 bytes): 3-byte elements are refused outright. Pitch 8 is shorter than a row
  // of 4 four-byte elements (16 bytes). Rows at bytes 0, 32 and 64 end at byte 80, past the 64
  // allocated.
  const auto addMemset = [&](unsigned elementSize, size_t height, size_t pitch, size_t width) {
    const zofMemsetParams params{d, elementSize, height, pitch, 0, width};
    return zofGraphAddMemsetNode(&node, graph, nullptr, 0, &params);
  };
  const auto addCopy = [&](void* dst, size_t bytes, zofMemcpyKind kind) {
    // Copies `bytes` from d to `dst`. From d+8 (byte 32), 9 ints (36 bytes) would end at byte 68,
    // past the end of the 64-byte allocation.
    return zofGraphAddMemcpyNode1D(&node, graph, nullptr, 0, dst, d, bytes, kind);
  };
  const zofHostNodeParams noFunction{nullptr, nullptr};

  const std::vector<BadCall> calls = {
      {"create without a place for the graph", [&] { return zofGraphCreate(nullptr, 0); },
       zofErrorInvalidValue},
      {"create with unknown flags", [&] { return zofGraphCreate(&newGraph, 1); },
       zofErrorInvalidValue},
      {"destroy a null graph", [&] { return zofGraphDestroy(nullptr); }, zofErrorInvalidValue},
      {"destroy a destroyed graph", [&] { return zofGraphDestroy(destroyedGraph); },
       zofErrorInvalidHandle},
      {"destroy an executable graph as a graph",
       [&] { return zofGraphDestroy(reinterpret_cast<zofGraph_t>(exec)); }, zofErrorInvalidHandle},
      {"add without a place for the node",
       [&] { return zofGraphAddEmptyNode(nullptr, graph, nullptr, 0); }, zofErrorInvalidValue},
      {"add to a null graph", [&] { return zofGraphAddEmptyNode(&node, nullptr, nullptr, 0); },
       zofErrorInvalidValue},
      {"add to a destroyed graph",
       [&] { return zofGraphAddEmptyNode(&node, destroyedGraph, nullptr, 0); },
       zofErrorInvalidHandle},
      {"a dependency count without a list",
       [&] { return zofGraphAddEmptyNode(&node, graph, nullptr, 1); }, zofErrorInvalidValue},
      {"a null dependency", [&] { return addEmpty({nullptr}); }, zofErrorInvalidValue},
      {"a dependency of another graph",
       [&] {
         // `empty` is valid here, so the refusal must come from `foreign`, which belongs to
         // `other`.
         return addEmpty({empty, foreign});
       },
       zofErrorInvalidValue},
      {"a dependency given twice",
       [&] {
         return addEmpty({empty, empty});
       },
       zofErrorInvalidValue},
      {"a destroyed dependency", [&] { return addEmpty({destroyedNode}); }, zofErrorInvalidHandle},
      {"a kernel node without parameters",
       [&] { return zofGraphAddKernelNode(&node, graph, nullptr, 0, nullptr); },
       zofErrorInvalidValue},
      {"a kernel node of an unknown function",
       [&] { return zofGraphAddKernelNode(&node, graph, nullptr, 0, unknown.params()); },
       zofErrorInvalidDeviceFunction},
      {"a host node without parameters",
       [&] { return zofGraphAddHostNode(&node, graph, nullptr, 0, nullptr); },
       zofErrorInvalidValue},
      {"a host node without a function",
       [&] { return zofGraphAddHostNode(&node, graph, nullptr, 0, &noFunction); },
       zofErrorInvalidValue},
      {"a copy of an unknown kind",
       [&] { return addCopy(d + 8, 4, static_cast<zofMemcpyKind>(7)); },
       zofErrorInvalidMemcpyDirection},
      {"a copy to null", [&] { return addCopy(nullptr, 4, zofMemcpyDeviceToDevice); },
       zofErrorInvalidValue},
      {"a copy past the end of an allocation",
       [&] { return addCopy(d + 8, 9 * sizeof(int), zofMemcpyDeviceToDevice); },
       zofErrorInvalidValue},
      {"a memset without parameters",
       [&] { return zofGraphAddMemsetNode(&node, graph, nullptr, 0, nullptr); },
       zofErrorInvalidValue},
      {"a memset of 3-byte elements", [&] { return addMemset(3, 1, 0, 4); }, zofErrorInvalidValue},
      {"a memset whose pitch is shorter than a row", [&] { return addMemset(4, 2, 8, 4); },
       zofErrorInvalidValue},
      {"a memset past the end of an allocation", [&] { return addMemset(4, 3, 32, 4); },
       zofErrorInvalidValue},
      {"a null child graph",
       [&] { return zofGraphAddChildGraphNode(&node, graph, nullptr, 0, nullptr); },
       zofErrorInvalidValue},
      {"a destroyed child graph",
       [&] { return zofGraphAddChildGraphNode(&node, graph, nullptr, 0, destroyedGraph); },
       zofErrorInvalidHandle},
      {"instantiate without a place for it",
       [&] { return zofGraphInstantiate(nullptr, graph, nullptr, nullptr, 0); },
       zofErrorInvalidValue},
      {"instantiate a destroyed graph",
       [&] { return zofGraphInstantiate(&newExec, destroyedGraph, nullptr, nullptr, 0); },
       zofErrorInvalidHandle},
      {"instantiate with unknown flags",
       [&] { return zofGraphInstantiateWithFlags(&newExec, graph, 1); }, zofErrorInvalidValue},
      {"launch a null executable graph", [&] { return zofGraphLaunch(nullptr, nullptr); },
       zofErrorInvalidValue},
      {"launch a destroyed executable graph",
       [&] { return zofGraphLaunch(destroyedExec, nullptr); }, zofErrorInvalidHandle},
      {"launch on a destroyed stream", [&] { return zofGraphLaunch(exec, destroyedStream); },
       zofErrorInvalidHandle},
      {"destroy a destroyed executable graph", [&] { return zofGraphExecDestroy(destroyedExec); },
       zofErrorInvalidHandle},
      {"update a kernel node without parameters",
       [&] { return zofGraphExecKernelNodeSetParams(exec, kernel, nullptr); },
       zofErrorInvalidValue},
      {"update an empty node as a kernel node",
       [&] { return zofGraphExecKernelNodeSetParams(exec, empty, good.params()); },
       zofErrorInvalidValue},
      {"update a node of another graph",
       [&] { return zofGraphExecKernelNodeSetParams(exec, foreign, good.params()); },
       zofErrorInvalidValue},
      {"update a node added after instantiation",
       [&] { return zofGraphExecKernelNodeSetParams(exec, late, good.params()); },
       zofErrorInvalidValue},
      {"update a kernel node to an unknown function",
       [&] { return zofGraphExecKernelNodeSetParams(exec, kernel, unknown.params()); },
       zofErrorInvalidDeviceFunction},
      {"update a destroyed executable graph",
       [&] { return zofGraphExecKernelNodeSetParams(destroyedExec, kernel, good.params()); },
       zofErrorInvalidHandle},
      {"swap in a child of another shape",
       [&] { return zofGraphExecChildGraphNodeSetParams(exec, child, twoKernels); },
       zofErrorGraphExecUpdateFailure},
      {"swap the child of a kernel node",
       [&] { return zofGraphExecChildGraphNodeSetParams(exec, kernel, oneKernel); },
       zofErrorInvalidValue},
      {"swap in a null child",
       [&] { return zofGraphExecChildGraphNodeSetParams(exec, child, nullptr); },
       zofErrorInvalidValue},
      {"switch off an empty node", [&] { return zofGraphNodeSetEnabled(exec, empty, 0); },
       zofErrorInvalidValue},
      {"switch off a destroyed node",
       [&] { return zofGraphNodeSetEnabled(exec, destroyedNode, 0); }, zofErrorInvalidHandle},
      {"ask whether a node is on without a place for the answer",
       [&] { return zofGraphNodeGetEnabled(exec, kernel, nullptr); }, zofErrorInvalidValue},
      {"ask whether an empty node is on",
       [&] { return zofGraphNodeGetEnabled(exec, empty, &id); }, zofErrorInvalidValue},
      {"the id of a null graph", [&] { return zofGraphGetId(nullptr, &id); }, zofErrorInvalidValue},
      {"a graph id without a place for it", [&] { return zofGraphGetId(graph, nullptr); },
       zofErrorInvalidValue},
      {"the id of a destroyed graph", [&] { return zofGraphGetId(destroyedGraph, &id); },
       zofErrorInvalidHandle},
      {"the id of a null executable graph", [&] { return zofGraphExecGetId(nullptr, &id); },
       zofErrorInvalidValue},
      {"an executable graph id without a place for it",
       [&] { return zofGraphExecGetId(exec, nullptr); }, zofErrorInvalidValue},
      {"the id of a destroyed executable graph",
       [&] { return zofGraphExecGetId(destroyedExec, &id); }, zofErrorInvalidHandle},
      {"the local id of a null node", [&] { return zofGraphNodeGetLocalId(nullptr, &id); },
       zofErrorInvalidValue},
      {"a local id without a place for it", [&] { return zofGraphNodeGetLocalId(empty, nullptr); },
       zofErrorInvalidValue},
      {"the tools id of a null node", [&] { return zofGraphNodeGetToolsId(nullptr, &toolsId); },
       zofErrorInvalidValue},
      {"a tools id without a place for it", [&] { return zofGraphNodeGetToolsId(empty, nullptr); },
       zofErrorInvalidValue},
      {"the tools id of a destroyed node",
       [&] { return zofGraphNodeGetToolsId(destroyedNode, &toolsId); }, zofErrorInvalidHandle},
  };
  // Starting with no pending error means each later check sees the error of its own call only.
  REQUIRE(zofGetLastError() == zofSuccess);
  for (const BadCall& bad : calls) {
    CAPTURE(bad.call);
    CHECK(bad.run() == bad.expected);
    // Each refused call must also become the last error.
    CHECK(zofGetLastError() == bad.expected);
  }

  // Nothing was half-done: no node was added, the executable graph still runs as built.
  zofGraphNode_t next = AddEmpty(graph, {});
  // Four nodes existed before (empty, kernel, child and late). With local ids counting from 0, id
  // 4 shows that no refused add used up an id.
  REQUIRE(zofGraphNodeGetLocalId(next, &id) == zofSuccess);
  CHECK(id == 4);
  CHECK(newGraph == nullptr);
  CHECK(newExec == nullptr);
  REQUIRE(zofGraphLaunch(exec, nullptr) == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // The kernel and the child each wrote 1 to d[0] and d[1]. The refused updates changed neither
  // write, and `twoKernels` never ran, so d[2] and d[3] are still 0.
  CHECK(ReadBack(d, 4) == std::vector<int>{1, 1, 0, 0});

  // `oneKernel` can be destroyed separately because the child node holds its own copy.
  for (zofGraph_t g : {graph, other, oneKernel, twoKernels})
    REQUIRE(zofGraphDestroy(g) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("A child swapped into an executable graph must have the same node kinds and edges") {
  int* d = nullptr;
  REQUIRE(zofMalloc(&d, 4 * sizeof(int)) == zofSuccess);
  REQUIRE(zofMemset(d, 0, 4 * sizeof(int)) == zofSuccess);
  // Builds a child graph whose first kernel writes `value` to d[0]. The second node is a kernel
  // writing to d[1], or an empty node, and it depends on the first only when `chained` is set.
  const auto kernelThen = [&](bool chained, bool kernel, int value) {
    zofGraph_t child = MakeGraph();
    zofGraphNode_t first = AddKernel(child, {}, KernelCall(Mark, 1, d, value));
    const Nodes dependencies = chained ? Nodes{first} : Nodes{};
    if (kernel) {
      AddKernel(child, dependencies, KernelCall(Mark, 1, d + 1, value));
    } else {
      AddEmpty(child, dependencies);
    }
    return child;
  };
  zofGraph_t chain = kernelThen(true, true, 1);
  zofGraph_t twoRoots = kernelThen(false, true, 2);
  zofGraph_t kernelThenEmpty = kernelThen(true, false, 3);
  zofGraph_t otherChain = kernelThen(true, true, 4);
  zofGraph_t graph = MakeGraph();
  zofGraphNode_t child = AddChild(graph, {}, chain);
  zofGraphExec_t exec = Instantiate(graph);

  // `twoRoots` has the same node kinds but no edge, and `kernelThenEmpty` has the edge but a
  // different second kind. Both must be refused.
  CHECK(zofGraphExecChildGraphNodeSetParams(exec, child, twoRoots) ==
        zofErrorGraphExecUpdateFailure);
  CHECK(zofGraphExecChildGraphNodeSetParams(exec, child, kernelThenEmpty) ==
        zofErrorGraphExecUpdateFailure);
  CHECK(zofGetLastError() == zofErrorGraphExecUpdateFailure);
  REQUIRE(zofGraphExecChildGraphNodeSetParams(exec, child, otherChain) == zofSuccess);
  REQUIRE(zofGraphLaunch(exec, nullptr) == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // Both cells hold 4, so the swapped-in `otherChain` ran and `chain`'s writes of 1 did not.
  CHECK(ReadBack(d, 2) == std::vector<int>{4, 4});

  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  for (zofGraph_t g : {graph, chain, twoRoots, kernelThenEmpty, otherChain})
    REQUIRE(zofGraphDestroy(g) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("A failed instantiation explains itself in the log buffer") {
  zofGraph_t destroyed = MakeGraph();
  REQUIRE(zofGraphDestroy(destroyed) == zofSuccess);
  zofGraphExec_t exec = nullptr;
  // The error node starts as a non-null address so the check can prove the call set it to null.
  zofGraphNode_t errorNode = reinterpret_cast<zofGraphNode_t>(&exec);
  char log[64];
  // The buffer is filled with 'x' first, so a length below its size proves the call wrote a
  // terminator.
  std::memset(log, 'x', sizeof log);
  CHECK(zofGraphInstantiate(&exec, destroyed, &errorNode, log, sizeof log) ==
        zofErrorInvalidHandle);
  CHECK(zofGetLastError() == zofErrorInvalidHandle);
  CHECK(errorNode == nullptr);
  const size_t length = strnlen(log, sizeof log);
  CHECK(length > 0);
  CHECK(length < sizeof log);
  // A failed instantiation leaves the output handle null.
  CHECK(exec == nullptr);
}

TEST_CASE("Identifiers tell objects of one kind apart and stay put") {
  zofGraph_t first = MakeGraph();
  zofGraph_t second = MakeGraph();
  const auto graphId = [](zofGraph_t graph) {
    unsigned id = 0;
    REQUIRE(zofGraphGetId(graph, &id) == zofSuccess);
    return id;
  };
  const auto execId = [](zofGraphExec_t exec) {
    unsigned id = 0;
    REQUIRE(zofGraphExecGetId(exec, &id) == zofSuccess);
    return id;
  };
  const auto localId = [](zofGraphNode_t node) {
    unsigned id = 0;
    REQUIRE(zofGraphNodeGetLocalId(node, &id) == zofSuccess);
    return id;
  };
  const auto toolsId = [](zofGraphNode_t node) {
    unsigned long long id = 0;
    REQUIRE(zofGraphNodeGetToolsId(node, &id) == zofSuccess);
    return id;
  };
  CHECK(graphId(first) == graphId(first));
  CHECK(graphId(first) != graphId(second));

  zofGraphNode_t a = AddEmpty(first, {});
  zofGraphNode_t b = AddEmpty(first, {a});
  zofGraphNode_t c = AddEmpty(second, {});
  CHECK(localId(a) == localId(a));
  CHECK(localId(a) != localId(b));
  CHECK(toolsId(a) == toolsId(a));
  CHECK(toolsId(a) != toolsId(b));
  // `c` is the first node of `second`, just as `a` is of `first`, yet their tools ids must differ.
  CHECK(toolsId(a) != toolsId(c));  // same local id, other graph

  zofGraphExec_t execA = Instantiate(first);
  // Two instantiations of the same graph get different ids.
  zofGraphExec_t execB = Instantiate(first);
  CHECK(execId(execA) == execId(execA));
  CHECK(execId(execA) != execId(execB));

  // Identifiers are not reused after their object is gone.
  const unsigned long long goneTools = toolsId(c);
  // The ids are taken before destruction, so they can be compared with those of new objects.
  const unsigned goneGraph = graphId(second);
  REQUIRE(zofGraphDestroy(second) == zofSuccess);
  zofGraph_t third = MakeGraph();
  CHECK(graphId(third) != goneGraph);
  CHECK(toolsId(AddEmpty(third, {})) != goneTools);

  REQUIRE(zofGraphExecDestroy(execA) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(execB) == zofSuccess);
  REQUIRE(zofGraphDestroy(first) == zofSuccess);
  REQUIRE(zofGraphDestroy(third) == zofSuccess);
}

TEST_CASE("A node handle names its node in each executable graph of its own graph only") {
  int* d = nullptr;
  REQUIRE(zofMalloc(&d, 3 * sizeof(int)) == zofSuccess);
  zofGraph_t child = MakeGraph();
  zofGraphNode_t inChild = AddKernel(child, {}, KernelCall(Mark, 1, d + 1, 2));
  zofGraph_t graph = MakeGraph();
  zofGraphNode_t kernel = AddKernel(graph, {}, KernelCall(Mark, 1, d, 1));
  AddChild(graph, {}, child);
  zofGraphExec_t first = Instantiate(graph);
  zofGraphExec_t second = Instantiate(graph);
  zofGraphExec_t ofChild = Instantiate(child);
  // This kernel would write 3 to d[2]. It is added after all three instantiations, so d[2] stays 0
  // in every launch below.
  AddKernel(graph, {}, KernelCall(Mark, 1, d + 2, 3));  // after instantiation: in neither

  // Disabling the node in `first` must not change `second`, which still reports the node as
  // enabled.
  REQUIRE(zofGraphNodeSetEnabled(first, kernel, 0) == zofSuccess);
  unsigned enabled = 2;
  REQUIRE(zofGraphNodeGetEnabled(second, kernel, &enabled) == zofSuccess);
  CHECK(enabled == 1);
  // The child graph embedded in `graph` is a copy: its source's nodes are not nodes of `graph`.
  CHECK(zofGraphNodeSetEnabled(first, inChild, 0) == zofErrorInvalidValue);
  // `kernel` belongs to `graph`, not to `child`, so `ofChild` refuses it.
  CHECK(zofGraphNodeSetEnabled(ofChild, kernel, 0) == zofErrorInvalidValue);
  CHECK(zofGetLastError() == zofErrorInvalidValue);
  // `ofChild`'s only node is now off, which is why its launch below leaves every cell at 0.
  REQUIRE(zofGraphNodeSetEnabled(ofChild, inChild, 0) == zofSuccess);

  // Executable graphs are snapshots: they outlive their graphs, whose handles then go.
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofGraphDestroy(child) == zofSuccess);
  // The executable graph lives on, but the node handles of the destroyed graph are no longer
  // accepted.
  CHECK(zofGraphNodeSetEnabled(second, kernel, 0) == zofErrorInvalidHandle);
  CHECK(zofGetLastError() == zofErrorInvalidHandle);
  // `first` skips its disabled kernel (0, 2, 0), `second` runs both nodes (1, 2, 0), and `ofChild`
  // runs nothing.
  for (const auto& [exec, expected] :
       {std::pair{first, std::vector<int>{0, 2, 0}}, std::pair{second, std::vector<int>{1, 2, 0}},
        std::pair{ofChild, std::vector<int>{0, 0, 0}}}) {
    // Zeroing before each launch keeps one executable graph's writes out of the next one's check.
    REQUIRE(zofMemset(d, 0, 3 * sizeof(int)) == zofSuccess);
    REQUIRE(zofGraphLaunch(exec, nullptr) == zofSuccess);
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    CHECK(ReadBack(d, 3) == expected);
    REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  }
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("Nodes keep copies of their argument values and child graphs") {
  int* d = nullptr;
  REQUIRE(zofMalloc(&d, 3 * sizeof(int)) == zofSuccess);
  REQUIRE(zofMemset(d, 0, 3 * sizeof(int)) == zofSuccess);
  int value = 7;
  // The array holds the addresses of `d` and `value`. The node must copy the values they point to
  // when it is added.
  void* args[] = {&d, &value};
  zofKernelNodeParams params{};
  params.func = reinterpret_cast<void*>(Mark);
  params.gridDim = dim3(1);
  params.blockDim = dim3(1);
  params.kernelParams = args;
  zofGraph_t child = MakeGraph();
  zofGraphNode_t inChild = nullptr;
  REQUIRE(zofGraphAddKernelNode(&inChild, child, nullptr, 0, &params) == zofSuccess);
  zofGraph_t graph = MakeGraph();
  // The child is copied into `graph` here, so nodes added to `child` later are not part of
  // `graph`.
  AddChild(graph, {}, child);
  // Changed after the nodes were made: neither change reaches the graph.
  value = 9;
  AddKernel(child, {inChild}, KernelCall(Mark, 1, d + 1, 9));

  zofGraphExec_t exec = Instantiate(graph);
  REQUIRE(zofGraphLaunch(exec, nullptr) == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // 7 is the value at the time the node was added, and d[1] stays 0 because the second kernel
  // reached only the source child graph.
  CHECK(ReadBack(d, 2) == std::vector<int>{7, 0});
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofGraphDestroy(child) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}
