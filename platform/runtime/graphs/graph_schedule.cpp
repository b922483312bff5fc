// The executor's plan for a graph: segments (maximal linear runs of nodes), their levels and
// streams, and an execution order in which every segment waits only for earlier ones.
#include <algorithm>

#include "graphs/graphs.h"

namespace zof::rt {
namespace {

// The segments of one graph, numbered for the dump, with the plans of its child graphs.
struct GraphPlan {
  struct Segment {
    std::vector<size_t> nodes;
    int stream = 0;
    int level = 0;
  };

  const GraphData* graph = nullptr;
  size_t dumpIndex = 0;  // in Schedule::graphs
  int firstNumber = 0;   // segment numbers run on from here in segment order
  std::vector<Segment> segments;
  std::vector<size_t> segmentOf;                       // per node
  std::vector<std::unique_ptr<GraphPlan>> childPlans;  // per node; null unless a child node
};

// A graph runs wholly on stream 0 when its own nodes have a kernel-to-copy edge, or when it is
// made only of single-thread kernels and small-kernel collapse (mode 1) is on.
bool collapsesToOneStream(const GraphData& graph, int collapseMode) {
  bool onlySingleThreadKernels = !graph.nodes.empty();
  for (const Node& node : graph.nodes) {
    const auto* launch = std::get_if<KernelLaunch>(&node.work);
    if (launch == nullptr || !launch->singleThread()) onlySingleThreadKernels = false;
    if (node.kind() != NodeKind::Copy) continue;
    for (size_t dependency : node.dependencies) {
      if (graph.nodes[dependency].kind() == NodeKind::Kernel) return true;
    }
  }
  return onlySingleThreadKernels && collapseMode == 1;
}

// A node continues its predecessor's segment when it is that node's only successor and has no
// other predecessor. A child-graph node is a segment of its own: its child runs between its
// entry and its successors.
bool extendsPredecessor(const GraphData& graph, size_t index) {
  const Node& node = graph.nodes[index];
  if (node.kind() == NodeKind::Child || node.dependencies.size() != 1) return false;
  const Node& predecessor = graph.nodes[node.dependencies.front()];
  return predecessor.kind() != NodeKind::Child && predecessor.successors.size() == 1;
}

void appendUnique(std::vector<size_t>& to, const std::vector<size_t>& from) {
  for (size_t item : from) {
    if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
  }
}

class ScheduleBuilder {
 public:
  ScheduleBuilder(int streamCount, int collapseMode)
      : streamCount_(std::max(1, streamCount)), collapseMode_(collapseMode) {}

  Schedule build(const GraphData& graph) {
    schedule_.streamCount = streamCount_;
    const std::unique_ptr<GraphPlan> plan = segmentTree(graph, 0);
    place(*plan, {});
    return std::move(schedule_);
  }

 private:
  // Segments `graph`, numbers its segments, then does the same for its children depth-first.
  std::unique_ptr<GraphPlan> segmentTree(const GraphData& graph, int depth) {
    auto plan = std::make_unique<GraphPlan>();
    plan->graph = &graph;
    plan->dumpIndex = schedule_.graphs.size();
    plan->firstNumber = nextNumber_;
    segmentGraph(*plan);
    nextNumber_ += static_cast<int>(plan->segments.size());
    schedule_.graphs.push_back({graph.id, depth, std::vector<size_t>(plan->segments.size())});

    plan->childPlans.resize(graph.nodes.size());
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      if (const auto* child = std::get_if<ChildWork>(&graph.nodes[i].work)) {
        plan->childPlans[i] = segmentTree(**child, depth + 1);
      }
    }
    return plan;
  }

  void segmentGraph(GraphPlan& plan) const {
    const std::vector<Node>& nodes = plan.graph->nodes;
    const bool collapsed = collapsesToOneStream(*plan.graph, collapseMode_);
    int streamCounter = 0;
    const auto nextStream = [&] { return streamCounter++ % streamCount_; };
    plan.segmentOf.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const Node& node = nodes[i];
      if (extendsPredecessor(*plan.graph, i)) {
        plan.segmentOf[i] = plan.segmentOf[node.dependencies.front()];
        plan.segments[plan.segmentOf[i]].nodes.push_back(i);
        continue;
      }
      GraphPlan::Segment segment;
      segment.nodes.push_back(i);
      for (size_t dependency : node.dependencies) {
        segment.level =
            std::max(segment.level, plan.segments[plan.segmentOf[dependency]].level + 1);
      }
      if (node.dependencies.empty()) {
        segment.stream = nextStream();
      } else if (node.dependencies.size() == 1) {
        const size_t predecessor = node.dependencies.front();
        segment.stream = nodes[predecessor].successors.front() == i
                             ? plan.segments[plan.segmentOf[predecessor]].stream
                             : nextStream();
      } else {
        segment.stream = plan.segments[plan.segmentOf[node.dependencies.front()]].stream;
      }
      if (collapsed) segment.stream = 0;
      plan.segmentOf[i] = plan.segments.size();
      plan.segments.push_back(std::move(segment));
    }
  }

  // Appends the segments of `plan` to the execution order, a child's right after the segment
  // of its child node; root segments wait for `entry`. Returns the positions whose completion
  // means that the whole graph, children included, has completed.
  std::vector<size_t> place(const GraphPlan& plan, const std::vector<size_t>& entry) {
    const std::vector<Node>& nodes = plan.graph->nodes;
    // Per node: the positions whose completion means that the node has completed.
    std::vector<std::vector<size_t>> completion(nodes.size());
    for (size_t s = 0; s < plan.segments.size(); ++s) {
      const GraphPlan::Segment& local = plan.segments[s];
      const size_t firstIndex = local.nodes.front();
      const Node& first = nodes[firstIndex];

      ScheduledSegment segment;
      segment.number = plan.firstNumber + static_cast<int>(s);
      segment.stream = local.stream;
      segment.level = local.level;
      if (first.dependencies.empty()) segment.waits = entry;
      for (size_t dependency : first.dependencies)
        appendUnique(segment.waits, completion[dependency]);
      for (size_t index : local.nodes) segment.nodes.push_back(&nodes[index]);

      const size_t position = schedule_.segments.size();
      schedule_.segments.push_back(std::move(segment));
      schedule_.graphs[plan.dumpIndex].segments[s] = position;
      for (size_t index : local.nodes) completion[index] = {position};
      if (const GraphPlan* child = plan.childPlans[firstIndex].get()) {
        appendUnique(completion[firstIndex], place(*child, {position}));
      }
    }
    // Every node precedes a sink, so the sinks' completion covers the graph.
    std::vector<size_t> done;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].successors.empty()) appendUnique(done, completion[i]);
    }
    return done;
  }

  const int streamCount_;
  const int collapseMode_;
  int nextNumber_ = 0;
  Schedule schedule_;
};

}  // namespace

Schedule makeSchedule(const GraphData& graph, int streamCount, int collapseMode) {
  return ScheduleBuilder(streamCount, collapseMode).build(graph);
}

}  // namespace zof::rt
