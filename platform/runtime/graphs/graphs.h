// Internal interface of task graphs: graph objects and their handles, the frozen state of an
// executable graph, its schedule over the graph streams, and the dump of that schedule.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "kernels/kernels.h"
#include "runtime.h"

namespace zof::rt {

struct GraphData;

struct EmptyWork {};
struct CopyWork {
  void* dst = nullptr;
  const void* src = nullptr;
  size_t bytes = 0;
};
using ChildWork = std::shared_ptr<const GraphData>;  // a child graph is immutable once embedded

// Alternatives in the order of NodeKind.
using NodeWork =
    std::variant<EmptyWork, KernelLaunch, zofHostNodeParams, CopyWork, zofMemsetParams, ChildWork>;
enum class NodeKind { Empty, Kernel, Host, Copy, Memset, Child };

struct Node {
  NodeWork work;
  std::vector<size_t> dependencies;  // indices of earlier nodes, in the order given
  std::vector<size_t> successors;    // in the order the edges were made
  bool enabled = true;

  NodeKind kind() const { return static_cast<NodeKind>(work.index()); }
};

// A graph's content: a value, copied into child-graph nodes and into executable graphs.
struct GraphData {
  unsigned id = 0;
  std::vector<Node> nodes;  // in creation order, which is a topological order
};

// A fresh graph identifier; never reused within the process.
unsigned newGraphId();
// A deep copy with fresh identifiers for the graph and every child graph in it.
std::shared_ptr<GraphData> cloneGraph(const GraphData& source);
// Same node kinds and same edges, child graphs included; parameters may differ.
bool sameShape(const GraphData& a, const GraphData& b);
// Checks a memset record and the memory it covers.
zofError_t checkMemset(const zofMemsetParams& params);

// ---------------------------------------------------------------------------------------------
// API objects. Every graph API call holds graphApiMutex() while it looks at them; handles are
// checked against the registries before use.

struct GraphObject;

struct NodeHandle {
  GraphObject* graph;
  size_t index;
};

struct GraphObject {
  GraphData data;
  std::vector<std::unique_ptr<NodeHandle>> handles;  // handles[i] names data.nodes[i]
};

// How the executor runs one launch: segments in an order in which every wait points at an
// earlier segment.
struct ScheduledSegment {
  int number = 0;  // as the dump names it
  int stream = 0;  // index into the launching stream's graph streams
  int level = 0;
  std::vector<size_t> waits;       // positions of the segments to wait for
  std::vector<const Node*> nodes;  // run in this order
};

struct ScheduledGraph {
  unsigned id = 0;
  int depth = 0;                 // 0 for the launched graph, 1 for its children, ...
  std::vector<size_t> segments;  // positions, in segment-number order
};

struct Schedule {
  int streamCount = 1;
  std::vector<ScheduledSegment> segments;  // execution order
  std::vector<ScheduledGraph> graphs;      // the launched graph, then its children depth-first
};

// The state a launch captures: replaced as a whole by updates, so queued launches keep theirs.
struct ExecSnapshot {
  GraphData graph;
  Schedule schedule;  // points into `graph`
  // Whether the launching stream's worker should run segments itself when their workers sleep
  // and no core is free: only while segments are short (graph_exec.cpp).
  mutable std::atomic<bool> segmentsAreShort{true};
  mutable std::atomic<unsigned> launchesSinceLongSegment{0};
};

struct ExecObject {
  unsigned id = 0;
  std::shared_ptr<const ExecSnapshot> snapshot;
  bool launched = false;
};

std::mutex& graphApiMutex();
LiveSet<GraphObject>& liveGraphs();
LiveSet<NodeHandle>& liveNodes();
LiveSet<ExecObject>& liveExecs();

// Looks up an API handle: zofErrorInvalidValue for null, zofErrorInvalidHandle for anything
// that is not live. Callers hold graphApiMutex().
zofError_t lookUpGraph(zofGraph_t handle, GraphObject** out);
zofError_t lookUpNode(zofGraphNode_t handle, NodeHandle** out);

// Splits `graph` into segments and places them on `streamCount` streams (graph_schedule.cpp).
Schedule makeSchedule(const GraphData& graph, int streamCount, int collapseMode);

// Writes the schedule as a DOT file into the working directory (graph_dump.cpp).
void writeGraphDump(const Schedule& schedule);

// The packets the segment at `position` hands to its stream's queue: a barrier when it waits for
// segments on other streams, then one per enabled node that does work (graph_packets.cpp).
std::vector<Packet> segmentPackets(const Schedule& schedule, size_t position);

// Pins the device code of every kernel of `graph` for one launch; false when some kernel's code
// was unregistered, which refuses the launch (graph_code_pins.cpp).
bool pinGraphCode(const GraphData& graph, std::vector<CodePin>* pins);

}  // namespace zof::rt
