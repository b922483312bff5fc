// Graph objects and the graph-building API: creation, nodes with copies of their parameters,
// identifiers.
#include "graphs/graphs.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>

namespace zof::rt {

std::mutex& graphApiMutex() {
  static std::mutex mutex;
  return mutex;
}

LiveSet<GraphObject>& liveGraphs() {
  static LiveSet<GraphObject> graphs;
  return graphs;
}

LiveSet<NodeHandle>& liveNodes() {
  static LiveSet<NodeHandle> nodes;
  return nodes;
}

LiveSet<ExecObject>& liveExecs() {
  static LiveSet<ExecObject> execs;
  return execs;
}

unsigned newGraphId() {
  static std::atomic<unsigned> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Copies the whole graph, edges included, then gives it a fresh id. Each child pointer in the copy
// still points at the source's child until the loop swaps in a clone of its own, so no child is
// shared between the two. A graph with one child that itself holds a child gets three new ids.
std::shared_ptr<GraphData> cloneGraph(const GraphData& source) {
  auto copy = std::make_shared<GraphData>(source);
  copy->id = newGraphId();
  for (Node& node : copy->nodes) {
    if (auto* child = std::get_if<ChildWork>(&node.work)) *child = cloneGraph(**child);
  }
  return copy;
}

// Compares position by position. Dependencies must also be listed in the same order, so the same
// edges given in another order count as a different shape. Successors are not compared, since they
// follow from the dependencies. The enabled flag and the node parameters are ignored.
bool sameShape(const GraphData& a, const GraphData& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const Node& x = a.nodes[i];
    const Node& y = b.nodes[i];
    if (x.kind() != y.kind() || x.dependencies != y.dependencies) return false;
    if (x.kind() == NodeKind::Child &&
        !sameShape(*std::get<ChildWork>(x.work), *std::get<ChildWork>(y.work))) {
      return false;
    }
  }
  return true;
}

// Only element sizes 1, 2 and 4 pass. An empty area succeeds without any range check. Example:
// width 3, element 4, height 2, pitch 16 gives rowBytes 12 and span 16 + 12 = 28 bytes from dst.
// The pitch is ignored when height is 1.
zofError_t checkMemset(const zofMemsetParams& params) {
  const size_t element = params.elementSize;
  if (element != 1 && element != 2 && element != 4) return zofErrorInvalidValue;
  if (params.width == 0 || params.height == 0) return zofSuccess;
  const size_t rowBytes = params.width * element;
  // Division undoes the multiplication only when width * element did not wrap.
  if (rowBytes / element != params.width) return zofErrorInvalidValue;
  if (params.height > 1 && params.pitch < rowBytes) return zofErrorInvalidValue;
  // Guarantees that (height - 1) * pitch + rowBytes below cannot wrap.
  if (params.height > 1 && params.pitch > (SIZE_MAX - rowBytes) / (params.height - 1)) {
    return zofErrorInvalidValue;
  }
  const size_t span = (params.height - 1) * params.pitch + rowBytes;
  return checkRange(params.dst, span);
}

// The null test comes before the registry lookup, so null gives zofErrorInvalidValue. A pointer
// that was never issued, or whose graph was destroyed, gives zofErrorInvalidHandle and is never
// dereferenced.
zofError_t lookUpGraph(zofGraph_t handle, GraphObject** out) {
  auto* graph = reinterpret_cast<GraphObject*>(handle);
  if (graph == nullptr) return zofErrorInvalidValue;
  if (!liveGraphs().contains(graph)) return zofErrorInvalidHandle;
  *out = graph;
  return zofSuccess;
}

zofError_t lookUpNode(zofGraphNode_t handle, NodeHandle** out) {
  auto* node = reinterpret_cast<NodeHandle*>(handle);
  if (node == nullptr) return zofErrorInvalidValue;
  if (!liveNodes().contains(node)) return zofErrorInvalidHandle;
  *out = node;
  return zofSuccess;
}

namespace {

// Validates the common arguments of every zofGraphAdd*Node call, has `makeWork` check and copy
// the node's own parameters, and appends the node. Dependencies must be existing nodes of the
// same graph, so the API cannot form a cycle.
zofError_t addNode(zofGraphNode_t* out, zofGraph_t graphHandle, const zofGraphNode_t* dependencies,
                   size_t numDependencies, const std::function<zofError_t(NodeWork&)>& makeWork) {
  // Checks that need no shared state run before the mutex is taken.
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  if (out == nullptr) return record(zofErrorInvalidValue);
  if (numDependencies > 0 && dependencies == nullptr) return record(zofErrorInvalidValue);
  std::lock_guard lock(graphApiMutex());
  GraphObject* graph = nullptr;
  if (zofError_t error = lookUpGraph(graphHandle, &graph); error != zofSuccess) {
    return record(error);
  }
  Node node;
  // Two handles to the same node give zofErrorInvalidValue, as does a node of another graph. A
  // node of another graph is refused because its index names a node of that other graph.
  for (size_t i = 0; i < numDependencies; ++i) {
    NodeHandle* dependency = nullptr;
    if (zofError_t error = lookUpNode(dependencies[i], &dependency); error != zofSuccess) {
      return record(error);
    }
    const bool duplicate = std::find(node.dependencies.begin(), node.dependencies.end(),
                                     dependency->index) != node.dependencies.end();
    if (dependency->graph != graph || duplicate) return record(zofErrorInvalidValue);
    node.dependencies.push_back(dependency->index);
  }
  // makeWork runs after every dependency has passed. If it fails, the graph has not been touched
  // yet, because edges and the node are only added below.
  if (zofError_t error = makeWork(node.work); error != zofSuccess) return record(error);

  // The new node's index is the node count before the append. Nodes and handles are appended
  // together, keeping handles[i] aligned with nodes[i].
  const size_t index = graph->data.nodes.size();
  for (size_t dependency : node.dependencies) {
    graph->data.nodes[dependency].successors.push_back(index);
  }
  graph->data.nodes.push_back(std::move(node));
  // The NodeHandle is heap-allocated so its address survives growth of the handles vector. That
  // address is the handle given to the caller.
  graph->handles.push_back(std::make_unique<NodeHandle>(NodeHandle{graph, index}));
  liveNodes().add(graph->handles.back().get());
  *out = reinterpret_cast<zofGraphNode_t>(graph->handles.back().get());
  return zofSuccess;
}

}  // namespace

}  // namespace zof::rt

using namespace zof::rt;

// Unlike the node calls, a nonzero flags value is refused. Allocation and the id come before
// locking; only registration needs the mutex.
ZOF_API zofError_t zofGraphCreate(zofGraph_t* graph, unsigned int flags) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  if (graph == nullptr || flags != 0) return record(zofErrorInvalidValue);
  auto object = std::make_unique<GraphObject>();
  object->data.id = newGraphId();
  std::lock_guard lock(graphApiMutex());
  liveGraphs().add(object.get());
  *graph = reinterpret_cast<zofGraph_t>(object.release());
  return zofSuccess;
}

// Node handles leave the registry before the graph is deleted, so a later use of them returns
// zofErrorInvalidHandle. Deleting the GraphObject frees its NodeHandles through their unique_ptrs.
// Child-graph nodes embed clones, and executable snapshots hold GraphData by value, so neither
// depends on this object.
ZOF_API zofError_t zofGraphDestroy(zofGraph_t graphHandle) {
  std::lock_guard lock(graphApiMutex());
  GraphObject* graph = nullptr;
  if (zofError_t error = lookUpGraph(graphHandle, &graph); error != zofSuccess) {
    return record(error);
  }
  for (const auto& handle : graph->handles) liveNodes().remove(handle.get());
  liveGraphs().remove(graph);
  delete graph;
  return zofSuccess;
}

ZOF_API zofError_t zofGraphAddKernelNode(zofGraphNode_t* node, zofGraph_t graph,
                                         const zofGraphNode_t* dependencies, size_t numDependencies,
                                         const zofKernelNodeParams* params) {
  return addNode(node, graph, dependencies, numDependencies, [&](NodeWork& work) {
    if (params == nullptr) return zofErrorInvalidValue;
    // Argument packing through `extra` is not provided by this runtime.
    if (params->extra != nullptr) return zofErrorNotSupported;
    KernelLaunch launch;
    // Parameters are prepared against the current device at add time, and the resulting
    // KernelLaunch is what the node keeps.
    zofError_t error =
        prepareKernelLaunch(currentDevice(), params->func, params->gridDim, params->blockDim,
                            params->sharedMemBytes, params->kernelParams, &launch);
    if (error == zofSuccess) work = launch;
    return error;
  });
}

ZOF_API zofError_t zofGraphAddEmptyNode(zofGraphNode_t* node, zofGraph_t graph,
                                        const zofGraphNode_t* dependencies,
                                        size_t numDependencies) {
  return addNode(node, graph, dependencies, numDependencies, [](NodeWork& work) {
    work = EmptyWork{};
    return zofSuccess;
  });
}

ZOF_API zofError_t zofGraphAddHostNode(zofGraphNode_t* node, zofGraph_t graph,
                                       const zofGraphNode_t* dependencies, size_t numDependencies,
                                       const zofHostNodeParams* params) {
  return addNode(node, graph, dependencies, numDependencies, [&](NodeWork& work) {
    if (params == nullptr || params->fn == nullptr) return zofErrorInvalidValue;
    // The parameter record itself is copied; anything it points to is not.
    work = *params;
    return zofSuccess;
  });
}

ZOF_API zofError_t zofGraphAddMemcpyNode1D(zofGraphNode_t* node, zofGraph_t graph,
                                           const zofGraphNode_t* dependencies,
                                           size_t numDependencies, void* dst, const void* src,
                                           size_t count, zofMemcpyKind kind) {
  return addNode(node, graph, dependencies, numDependencies, [&](NodeWork& work) {
    // The copy is checked once here. The node keeps only the two pointers and the byte count, and
    // reads the memory when it runs.
    zofError_t error = checkCopy(dst, src, count, kind);
    if (error == zofSuccess) work = CopyWork{dst, src, count};
    return error;
  });
}

ZOF_API zofError_t zofGraphAddMemsetNode(zofGraphNode_t* node, zofGraph_t graph,
                                         const zofGraphNode_t* dependencies, size_t numDependencies,
                                         const zofMemsetParams* params) {
  return addNode(node, graph, dependencies, numDependencies, [&](NodeWork& work) {
    if (params == nullptr) return zofErrorInvalidValue;
    zofError_t error = checkMemset(*params);
    if (error == zofSuccess) work = *params;
    return error;
  });
}

ZOF_API zofError_t zofGraphAddChildGraphNode(zofGraphNode_t* node, zofGraph_t graph,
                                             const zofGraphNode_t* dependencies,
                                             size_t numDependencies, zofGraph_t childGraph) {
  return addNode(node, graph, dependencies, numDependencies, [&](NodeWork& work) {
    GraphObject* child = nullptr;
    zofError_t error = lookUpGraph(childGraph, &child);
    // A deep clone is embedded, so later changes to childGraph, or its destruction, leave this
    // node unchanged.
    if (error == zofSuccess) work = ChildWork(cloneGraph(child->data));
    return error;
  });
}

ZOF_API zofError_t zofGraphGetId(zofGraph_t graphHandle, unsigned int* graphId) {
  if (graphId == nullptr) return record(zofErrorInvalidValue);
  std::lock_guard lock(graphApiMutex());
  GraphObject* graph = nullptr;
  if (zofError_t error = lookUpGraph(graphHandle, &graph); error != zofSuccess) {
    return record(error);
  }
  *graphId = graph->data.id;
  return zofSuccess;
}

ZOF_API zofError_t zofGraphNodeGetLocalId(zofGraphNode_t nodeHandle, unsigned int* nodeId) {
  if (nodeId == nullptr) return record(zofErrorInvalidValue);
  std::lock_guard lock(graphApiMutex());
  NodeHandle* node = nullptr;
  if (zofError_t error = lookUpNode(nodeHandle, &node); error != zofSuccess) return record(error);
  *nodeId = static_cast<unsigned>(node->index);
  return zofSuccess;
}

ZOF_API zofError_t zofGraphNodeGetToolsId(zofGraphNode_t nodeHandle, unsigned long long* toolsId) {
  if (toolsId == nullptr) return record(zofErrorInvalidValue);
  std::lock_guard lock(graphApiMutex());
  NodeHandle* node = nullptr;
  if (zofError_t error = lookUpNode(nodeHandle, &node); error != zofSuccess) return record(error);
  // Graph identifiers are never reused, so graph and local identifier together are unique.
  *toolsId = (static_cast<unsigned long long>(node->graph->data.id) << 32) | node->index;
  return zofSuccess;
}
