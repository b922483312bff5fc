// Executable graphs: instantiation, updates and node enabling (each publishes a new snapshot for
// the next launch), and the executor that runs a launch's segments on the graph streams.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "graphs/graphs.h"
#include "per_thread.h"

namespace zof::rt {
namespace {

std::shared_ptr<const ExecSnapshot> freeze(GraphData graph) {
  auto snapshot = std::make_shared<ExecSnapshot>();
  snapshot->graph = std::move(graph);
  snapshot->schedule =
      makeSchedule(snapshot->graph, settings().graphStreams, settings().graphCollapseMode);
  return snapshot;
}

unsigned newExecId() {
  static std::atomic<unsigned> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Callers hold graphApiMutex().
zofError_t lookUpExec(zofGraphExec_t handle, ExecObject** out) {
  auto* exec = reinterpret_cast<ExecObject*>(handle);
  if (exec == nullptr) return zofErrorInvalidValue;
  if (!liveExecs().contains(exec)) return zofErrorInvalidHandle;
  *out = exec;
  return zofSuccess;
}

// Resolves an executable graph and one of the nodes of the graph it was instantiated from, as
// its index there. Nodes added to the graph after instantiation, and nodes of other graphs, are
// not part of it. Callers hold graphApiMutex().
zofError_t lookUpExecNode(zofGraphExec_t execHandle, zofGraphNode_t nodeHandle, ExecObject** exec,
                          size_t* index) {
  NodeHandle* node = nullptr;
  if (zofError_t error = lookUpExec(execHandle, exec); error != zofSuccess) return error;
  if (zofError_t error = lookUpNode(nodeHandle, &node); error != zofSuccess) return error;
  const GraphData& graph = (*exec)->snapshot->graph;
  if (node->graph->data.id != graph.id || node->index >= graph.nodes.size()) {
    return zofErrorInvalidValue;
  }
  *index = node->index;
  return zofSuccess;
}

// Applies `change` to a copy of the executable graph's node and publishes the result: launches
// already made keep the snapshot they captured.
zofError_t updateNode(zofGraphExec_t execHandle, zofGraphNode_t nodeHandle,
                      const std::function<zofError_t(Node&)>& change) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  std::lock_guard lock(graphApiMutex());
  ExecObject* exec = nullptr;
  size_t index = 0;
  zofError_t error = lookUpExecNode(execHandle, nodeHandle, &exec, &index);
  if (error != zofSuccess) return record(error);
  GraphData graph = exec->snapshot->graph;
  if (error = change(graph.nodes[index]); error != zofSuccess) return record(error);
  std::shared_ptr<const ExecSnapshot> updated = freeze(std::move(graph));
  // Same shape, so likely the same durations: what launches learned about them carries over.
  updated->segmentsAreShort.store(exec->snapshot->segmentsAreShort.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
  exec->snapshot = std::move(updated);
  return zofSuccess;
}

// Node kinds that an executable graph can switch off.
bool canBeDisabled(NodeKind kind) {
  return kind == NodeKind::Kernel || kind == NodeKind::Copy || kind == NodeKind::Memset;
}

zofError_t instantiate(zofGraphExec_t* out, zofGraph_t graphHandle, std::string* failure) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) {
    *failure = "the runtime could not be initialised";
    return error;
  }
  if (out == nullptr) {
    *failure = "no place for the executable graph was given";
    return zofErrorInvalidValue;
  }
  std::lock_guard lock(graphApiMutex());
  GraphObject* graph = nullptr;
  if (zofError_t error = lookUpGraph(graphHandle, &graph); error != zofSuccess) {
    *failure = "the graph handle is not a live graph";
    return error;
  }
  // Every node was checked when it was added and edges cannot form a cycle, so a live graph
  // always instantiates.
  auto exec = std::make_unique<ExecObject>();
  exec->id = newExecId();
  exec->snapshot = freeze(graph->data);
  liveExecs().add(exec.get());
  *out = reinterpret_cast<zofGraphExec_t>(exec.release());
  return zofSuccess;
}

template <class Element>
void fillElements(std::byte* row, size_t count, unsigned value) {
  const auto element = static_cast<Element>(value);
  for (size_t i = 0; i < count; ++i)
    std::memcpy(row + i * sizeof(Element), &element, sizeof(Element));
}

void runMemset(const zofMemsetParams& params) {
  auto* row = static_cast<std::byte*>(params.dst);
  for (size_t r = 0; r < params.height; ++r, row += params.pitch) {
    switch (params.elementSize) {
      case 1:
        fillElements<uint8_t>(row, params.width, params.value);
        break;
      case 2:
        fillElements<uint16_t>(row, params.width, params.value);
        break;
      default:
        fillElements<uint32_t>(row, params.width, params.value);
        break;
    }
  }
}

void runNode(const Node& node, Stream& launching) {
  if (!node.enabled) return;
  switch (node.kind()) {
    case NodeKind::Kernel:
      if (zofError_t fault = runKernel(launching.device(), std::get<KernelLaunch>(node.work));
          fault != zofSuccess) {
        raiseExecutionError(fault);
        launching.setFault(fault);
      }
      break;
    case NodeKind::Host: {
      const auto& host = std::get<zofHostNodeParams>(node.work);
      host.fn(host.userData);
      break;
    }
    case NodeKind::Copy: {
      const auto& copy = std::get<CopyWork>(node.work);
      if (copy.bytes > 0) std::memmove(copy.dst, copy.src, copy.bytes);
      break;
    }
    case NodeKind::Memset:
      runMemset(std::get<zofMemsetParams>(node.work));
      break;
    case NodeKind::Empty:
    case NodeKind::Child:  // the child's own segments do its work
      break;
  }
}

// One launch in progress; lives on the launch operation's stack, which outlasts every segment.
struct LaunchRun {
  const Schedule& schedule;
  Stream& launching;
  std::vector<std::unique_ptr<Stream>>& streams;
  std::vector<uint64_t>& tickets;  // per segment: its operation on its stream
};

bool waitsMet(const LaunchRun& run, const ScheduledSegment& segment) {
  for (size_t wait : segment.waits) {
    if (!run.streams[run.schedule.segments[wait].stream]->reached(run.tickets[wait])) return false;
  }
  return true;
}

void runSegment(const LaunchRun& run, size_t position) {
  const ScheduledSegment& segment = run.schedule.segments[position];
  for (size_t wait : segment.waits) {
    const int stream = run.schedule.segments[wait].stream;
    // Earlier work on the segment's own stream has finished already.
    if (stream != segment.stream) run.streams[stream]->waitFor(run.tickets[wait]);
  }
  for (const Node* node : segment.nodes) runNode(*node, run.launching);
}

// How the launching stream's worker treats a graph stream during one launch.
enum class Handling {
  Unseen,      // nothing handed to it yet
  Worker,      // its worker runs what it is given (it was awake, or has been woken)
  ThisThread,  // its worker sleeps and no core is free: this thread runs what it can
};

// Running a segment on the launching stream's worker instead of waking its own pays while the
// segment is shorter than the wake-up; longer ones run side by side on their workers.
constexpr auto kShortSegment = std::chrono::microseconds(5);
// A graph whose segments took long gets another try at running them here after this many
// launches, in case they became short.
constexpr unsigned kLaunchesBeforeRetry = 16;

bool mayRunSegmentsHere(const ExecSnapshot& snapshot) {
  if (snapshot.segmentsAreShort.load(std::memory_order_relaxed)) return true;
  return snapshot.launchesSinceLongSegment.fetch_add(1, std::memory_order_relaxed) %
             kLaunchesBeforeRetry ==
         kLaunchesBeforeRetry - 1;
}

// What one launch keeps track of, kept per thread from one launch to the next: a launching
// stream's worker runs one launch at a time, and allocating anew for each costs more than a
// small graph's segments.
struct LaunchState {
  std::vector<uint64_t> tickets;       // per segment: its operation on its stream
  std::vector<uint64_t> lastOnStream;  // per graph stream: the launch's last operation on it
  std::vector<Handling> handling;      // per graph stream
  std::vector<WakeWord*> putOff;       // the wake-ups of the streams this thread serves
};

// Runs on the launching stream: hands every segment to its graph stream, in an order in which
// waits only point at work enqueued before, and returns when all have finished.
//
// A graph stream whose worker sleeps while no core is free is not woken: waking it would only
// queue it behind the busy threads. This thread runs that stream's segments itself, as the
// stream's operations, as long as their predecessors have finished and they turn out short; a
// poller wakes the worker if this thread takes too long, so a segment never waits on another
// one's thread.
void runLaunch(const ExecSnapshot& snapshot, Stream& launching) {
  const Schedule& schedule = snapshot.schedule;
  if (schedule.segments.empty()) return;
  LaunchState& state = perThread<LaunchState>();
  state.tickets.assign(schedule.segments.size(), 0);
  state.lastOnStream.assign(schedule.streamCount, 0);
  state.handling.assign(schedule.streamCount, Handling::Unseen);
  state.putOff.clear();
  LaunchRun run{schedule, launching, launching.sideStreams(), state.tickets};
  const bool runHere = mayRunSegmentsHere(snapshot) && !coreIsFree();
  std::vector<uint64_t>& lastOnStream = state.lastOnStream;
  {
    // This thread keeps its core while it hands segments out and runs some: idle graph workers
    // leave the other cores to it and to the threads that wait for the launch.
    CoreInUse busy;
    std::vector<Handling>& handling = state.handling;
    std::vector<WakeWord*>& putOff = state.putOff;
    for (size_t i = 0; i < schedule.segments.size(); ++i) {
      const int s = schedule.segments[i].stream;
      Stream& stream = *run.streams[s];
      auto op = [&run, i] { runSegment(run, i); };
      const std::vector<Packet> packets =
          packetTraceOn() ? segmentPackets(schedule, i) : std::vector<Packet>{};
      if (handling[s] == Handling::Worker) {
        run.tickets[i] = handToQueue(stream, op, packets);
      } else {
        run.tickets[i] = handToQueue(stream, op, packets, /*wake=*/false);
        if (handling[s] == Handling::Unseen) {
          if (runHere && stream.workerAsleep()) {
            handling[s] = Handling::ThisThread;
            putOff.push_back(&stream.workerWakeWord());
          } else {
            stream.wakeWorker();
            handling[s] = Handling::Worker;
          }
        }
      }
      lastOnStream[s] = run.tickets[i];
    }
    const auto handToWorker = [&](int s) {
      WakeWord* word = &run.streams[s]->workerWakeWord();
      cancelDeferredWakes({&word, 1});
      run.streams[s]->wakeWorker();
      handling[s] = Handling::Worker;
    };
    if (!putOff.empty() && !deferWakes(putOff)) {
      // Nobody polls who would wake the workers should this thread take long: wake them now.
      for (int s = 0; s < schedule.streamCount; ++s)
        if (handling[s] == Handling::ThisThread) handToWorker(s);
    }
    std::optional<bool> segmentsAreShort;  // known once this thread ran one
    auto since = std::chrono::steady_clock::now();
    for (size_t i = 0; i < schedule.segments.size(); ++i) {
      const int s = schedule.segments[i].stream;
      if (handling[s] != Handling::ThisThread) continue;
      if (segmentsAreShort == false || !waitsMet(run, schedule.segments[i]) ||
          !run.streams[s]->runHere(run.tickets[i])) {
        handToWorker(s);
        since = std::chrono::steady_clock::now();
      } else {
        const auto now = std::chrono::steady_clock::now();
        segmentsAreShort = now - since <= kShortSegment;
        since = now;
      }
    }
    if (segmentsAreShort)
      snapshot.segmentsAreShort.store(*segmentsAreShort, std::memory_order_relaxed);
    if (!putOff.empty()) cancelDeferredWakes(putOff);
  }
  // What no worker has started yet, this thread runs rather than wait: the worker may be waiting
  // for the core this thread holds.
  for (size_t i = 0; i < schedule.segments.size(); ++i) {
    Stream& stream = *run.streams[schedule.segments[i].stream];
    if (!stream.reached(run.tickets[i]) && waitsMet(run, schedule.segments[i]))
      stream.runHere(run.tickets[i]);
  }
  for (int s = 0; s < schedule.streamCount; ++s) {
    if (lastOnStream[s] != 0) run.streams[s]->waitFor(lastOnStream[s]);
  }
}

}  // namespace
}  // namespace zof::rt

using namespace zof::rt;

ZOF_API zofError_t zofGraphInstantiate(zofGraphExec_t* graphExec, zofGraph_t graph,
                                       zofGraphNode_t* errorNode, char* logBuffer,
                                       size_t bufferSize) {
  std::string failure;
  const zofError_t error = instantiate(graphExec, graph, &failure);
  if (errorNode != nullptr) *errorNode = nullptr;  // no failure is tied to a single node
  if (logBuffer != nullptr && bufferSize > 0) {
    const size_t length = std::min(failure.size(), bufferSize - 1);
    std::memcpy(logBuffer, failure.data(), length);
    logBuffer[length] = '\0';
  }
  return record(error);
}

ZOF_API zofError_t zofGraphInstantiateWithFlags(zofGraphExec_t* graphExec, zofGraph_t graph,
                                                unsigned long long flags) {
  if (flags != 0) return record(zofErrorInvalidValue);  // no instantiation flag is supported
  std::string failure;
  return record(instantiate(graphExec, graph, &failure));
}

ZOF_API zofError_t zofGraphExecDestroy(zofGraphExec_t execHandle) {
  std::lock_guard lock(graphApiMutex());
  ExecObject* exec = nullptr;
  if (zofError_t error = lookUpExec(execHandle, &exec); error != zofSuccess) return record(error);
  liveExecs().remove(exec);
  delete exec;  // queued launches hold their own snapshots
  return zofSuccess;
}

ZOF_API zofError_t zofGraphLaunch(zofGraphExec_t execHandle, zofStream_t streamHandle) {
  Stream* stream = nullptr;
  if (zofError_t error = resolveStream(streamHandle, &stream); error != zofSuccess) {
    return record(error);
  }
  std::shared_ptr<const ExecSnapshot> snapshot;
  bool firstLaunch = false;
  {
    std::lock_guard lock(graphApiMutex());
    ExecObject* exec = nullptr;
    if (zofError_t error = lookUpExec(execHandle, &exec); error != zofSuccess) {
      return record(error);
    }
    snapshot = exec->snapshot;
    firstLaunch = !exec->launched;
    exec->launched = true;
  }
  if (zofError_t error = stream->startSideStreams(snapshot->schedule.streamCount);
      error != zofSuccess) {
    return record(error);
  }
  std::vector<CodePin> pins;
  if (!pinGraphCode(snapshot->graph, &pins)) return record(zofErrorInvalidDeviceFunction);
  if (firstLaunch && settings().graphDump) writeGraphDump(snapshot->schedule);
  submit(
      *stream,
      [snapshot = std::move(snapshot), stream, pins = std::move(pins)] {
        runLaunch(*snapshot, *stream);
      },
      kGraphPacket);
  return zofSuccess;
}

ZOF_API zofError_t zofGraphExecKernelNodeSetParams(zofGraphExec_t graphExec, zofGraphNode_t node,
                                                   const zofKernelNodeParams* params) {
  if (params == nullptr) return record(zofErrorInvalidValue);
  return updateNode(graphExec, node, [&](Node& target) {
    if (target.kind() != NodeKind::Kernel) return zofErrorInvalidValue;
    if (params->extra != nullptr) return zofErrorNotSupported;
    KernelLaunch launch;
    zofError_t error =
        prepareKernelLaunch(currentDevice(), params->func, params->gridDim, params->blockDim,
                            params->sharedMemBytes, params->kernelParams, &launch);
    if (error == zofSuccess) target.work = launch;
    return error;
  });
}

ZOF_API zofError_t zofGraphExecChildGraphNodeSetParams(zofGraphExec_t graphExec,
                                                       zofGraphNode_t node, zofGraph_t childGraph) {
  return updateNode(graphExec, node, [&](Node& target) {
    if (target.kind() != NodeKind::Child) return zofErrorInvalidValue;
    GraphObject* child = nullptr;
    if (zofError_t error = lookUpGraph(childGraph, &child); error != zofSuccess) return error;
    if (!sameShape(*std::get<ChildWork>(target.work), child->data)) {
      return zofErrorGraphExecUpdateFailure;
    }
    target.work = ChildWork(cloneGraph(child->data));
    return zofSuccess;
  });
}

ZOF_API zofError_t zofGraphNodeSetEnabled(zofGraphExec_t graphExec, zofGraphNode_t node,
                                          unsigned int isEnabled) {
  return updateNode(graphExec, node, [&](Node& target) {
    if (!canBeDisabled(target.kind())) return zofErrorInvalidValue;
    target.enabled = isEnabled != 0;
    return zofSuccess;
  });
}

ZOF_API zofError_t zofGraphNodeGetEnabled(zofGraphExec_t execHandle, zofGraphNode_t nodeHandle,
                                          unsigned int* isEnabled) {
  if (isEnabled == nullptr) return record(zofErrorInvalidValue);
  std::lock_guard lock(graphApiMutex());
  ExecObject* exec = nullptr;
  size_t index = 0;
  zofError_t error = lookUpExecNode(execHandle, nodeHandle, &exec, &index);
  if (error == zofSuccess && !canBeDisabled(exec->snapshot->graph.nodes[index].kind())) {
    error = zofErrorInvalidValue;
  }
  if (error != zofSuccess) return record(error);
  *isEnabled = exec->snapshot->graph.nodes[index].enabled ? 1 : 0;
  return zofSuccess;
}

ZOF_API zofError_t zofGraphExecGetId(zofGraphExec_t execHandle, unsigned int* graphId) {
  if (graphId == nullptr) return record(zofErrorInvalidValue);
  std::lock_guard lock(graphApiMutex());
  ExecObject* exec = nullptr;
  if (zofError_t error = lookUpExec(execHandle, &exec); error != zofSuccess) return record(error);
  *graphId = exec->id;
  return zofSuccess;
}
