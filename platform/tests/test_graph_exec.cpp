// Running task graphs: edges across the executor's streams and into child graphs, updates and
// node enabling between launches, host, copy and memset nodes, back-to-back and concurrent
// launches.
#include <atomic>
#include <catch2/generators/catch_generators.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "graph_test_support.h"
#include "zof/zof_runtime.h"

using namespace zof::test;

namespace {

// Busy-waits until the device wall clock has moved at least `ticks` past its value on entry. A
// count of zero or less returns at once, so callers passing 0LL act as the "fast" side of a race.
__device__ void Spin(long long ticks) {
  const long long start = wall_clock64();
  while (static_cast<long long>(wall_clock64()) - start < ticks) {
  }
}

// Acquire loads and release stores let a kernel that reads a slot see the value an earlier kernel
// stored there. CheckCounts pairs the same ordering with its host-side acquire loads of the chain
// counts.
__device__ int Load(const int* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
__device__ void Store(int* p, int value) { __atomic_store_n(p, value, __ATOMIC_RELEASE); }

// Waits `ticks`, then stores `value`.
__global__ void DelayedStore(int* dst, int value, long long ticks) {
  // Only thread 0 acts, so a 64-thread launch stores once, not 64 times.
  if (threadIdx.x != 0) return;
  Spin(ticks);
  Store(dst, value);
}

// Samples `src` when it starts, waits, then stores `value` if it saw `expected`, else -1: a
// kernel started before its producer finished records -1.
__global__ void CheckThenStore(const int* src, int expected, int* dst, int value, long long ticks) {
  if (threadIdx.x != 0) return;
  // The sample is taken before the spin on purpose. If the producer finishes during the spin,
  // `seen` is still stale and -1 is stored, so the result shows whether the producer had finished
  // before this kernel began.
  const int seen = Load(src);
  Spin(ticks);
  Store(dst, seen == expected ? value : -1);
}

__global__ void Sum(int* out, const int* a, const int* b) {
  if (threadIdx.x == 0) Store(out, Load(a) + Load(b));
}

__global__ void Add(int* counter, int amount) {
  // The add is atomic so that counts accumulate across repeated launches.
  if (threadIdx.x == 0) __atomic_fetch_add(counter, amount, __ATOMIC_ACQ_REL);
}

// Appends *src + offset to the log.
__global__ void Append(int* log, int* length, const int* src, int offset) {
  if (threadIdx.x != 0) return;
  // Read, write, then bump is not atomic across kernels. It holds only because graph edges and
  // stream order keep appends one at a time. Example: length 2 writes log[2], then sets length to
  // 3.
  const int at = Load(length);
  Store(log + at, Load(src) + offset);
  Store(length, at + 1);
}

// A chain's head counts every other chain still behind its own: one launch overlapping the next.
__global__ void ChainHead(int* count, int chain, int chains, int* errors) {
  if (threadIdx.x != 0) return;
  // For each chain j, count[j] < count[chain] means chain j has finished fewer launches than this
  // chain. That happens only if this head started before an earlier launch's tail of chain j
  // ended. Example: chain 0's head seeing counts {1, 0, 1} adds one error for chain 1.
  for (int j = 0; j < chains; ++j) {
    if (Load(count + j) < Load(count + chain)) __atomic_fetch_add(errors, 1, __ATOMIC_ACQ_REL);
  }
}

__global__ void ChainTail(int* count, int chain, long long ticks) {
  if (threadIdx.x != 0) return;
  Spin(ticks);
  // The plain read-modify-write works because only this chain's tail writes this slot, once per
  // launch. The spin before it makes tails of different chains finish at different times.
  Store(count + chain, Load(count + chain) + 1);
}

// The trap surfaces on the host as zofErrorIllegalInstruction, as the fault test below checks.
__global__ void Trap() { __zof_trap(); }

ZOF_REGISTER_KERNELS(DelayedStore, CheckThenStore, Sum, Add, Append, ChainHead, ChainTail, Trap);

template <class T>
T* DeviceAlloc(size_t count) {
  T* p = nullptr;
  REQUIRE(zofMalloc(&p, count * sizeof(T)) == zofSuccess);
  // Zero-filling lets tests read slots that nothing has written. Inputs left unwritten, such as
  // Zero in the child-graph test, add nothing to a sum.
  REQUIRE(zofMemset(p, 0, count * sizeof(T)) == zofSuccess);
  return p;
}

std::vector<int> ReadBack(const int* device, size_t count) {
  std::vector<int> host(count);
  // A synchronous copy, so callers read results only after their streams have been synchronized.
  REQUIRE(zofMemcpy(host.data(), device, count * sizeof(int), zofMemcpyDeviceToHost) == zofSuccess);
  return host;
}

// The default is non-blocking. Only the null-stream test asks for zofStreamDefault explicitly.
zofStream_t MakeStream(unsigned flags = zofStreamNonBlocking) {
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreateWithFlags(&stream, flags) == zofSuccess);
  return stream;
}

// The atomic increment keeps counts exact even when independent host nodes run at the same time.
void Count(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

}  // namespace

// The slow root spins 20 ticks-worth of wall clock before storing. Sum gives 1 + 1 = 2 only if the
// join waited for it. A join that started early would read d[1] == 0 and store 1.
TEST_CASE("A join starts only after every predecessor even one on another stream") {
  // The fast root is made first, so the join inherits its stream and must wait for the slow
  // root across streams.
  const bool throughEmptyNode = GENERATE(false, true);
  CAPTURE(throughEmptyNode);
  int* d = DeviceAlloc<int>(3);
  zofGraph_t graph = MakeGraph();
  zofGraphNode_t fast = AddKernel(graph, {}, KernelCall(DelayedStore, 64, d, 1, 0LL));
  zofGraphNode_t slow =
      AddKernel(graph, {}, KernelCall(DelayedStore, 64, d + 1, 1, WallClockTicks(20)));
  Nodes joinOn{fast, slow};
  // In this variant the join's only predecessor is the empty node, so both waits must pass through
  // that node.
  if (throughEmptyNode) joinOn = {AddEmpty(graph, {fast, slow})};
  AddKernel(graph, joinOn, KernelCall(Sum, 64, d + 2, d, d + 1));
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();

  for (int launch = 0; launch < 4; ++launch) {
    // Each launch first has d cleared on the same stream, so every launch must produce {1, 1, 2}
    // by itself rather than inherit the previous launch's values.
    REQUIRE(zofMemsetAsync(d, 0, 3 * sizeof(int), stream) == zofSuccess);
    REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
    REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
    CHECK(ReadBack(d, 3) == std::vector<int>{1, 1, 2});
  }
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("Edges into and out of child graphs hold two levels deep") {
  // producer -> [outer: [inner: x, checked y] -> z = x + y] -> final = z + 0
  enum { P, X, Y, Z, Zero, Final, Slots };
  // Zero is never written, so Final equals Z.
  int* d = DeviceAlloc<int>(Slots);
  const long long ticks = WallClockTicks(10);
  zofGraph_t inner = MakeGraph();
  AddKernel(inner, {}, KernelCall(DelayedStore, 64, d + X, 5, 0LL));
  // y stores 7 only if the producer's 1 was already in P when y started. That requires the edge
  // into the parent's child node to gate nodes two levels down.
  AddKernel(inner, {}, KernelCall(CheckThenStore, 64, d + P, 1, d + Y, 7, ticks));
  zofGraph_t outer = MakeGraph();
  zofGraphNode_t outerChild = AddChild(outer, {}, inner);
  AddKernel(outer, {outerChild}, KernelCall(Sum, 64, d + Z, d + X, d + Y));
  zofGraph_t parent = MakeGraph();
  zofGraphNode_t producer = AddKernel(parent, {}, KernelCall(DelayedStore, 64, d + P, 1, ticks));
  zofGraphNode_t parentChild = AddChild(parent, {producer}, outer);
  // Final reads Z, and Z needs y, which stores late after its spin. 12 therefore requires the exit
  // of both child levels to wait for y.
  AddKernel(parent, {parentChild}, KernelCall(Sum, 64, d + Final, d + Z, d + Zero));
  zofGraphExec_t exec = Instantiate(parent);
  zofStream_t stream = MakeStream();

  for (int launch = 0; launch < 3; ++launch) {
    REQUIRE(zofMemsetAsync(d, 0, Slots * sizeof(int), stream) == zofSuccess);
    REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
    REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
    // 5 + 7: y saw the producer's value (entry), z saw y's late store (exit).
    CHECK(ReadBack(d + Final, 1)[0] == 12);
  }
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  for (zofGraph_t graph : {parent, outer, inner}) REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("Updates apply from the next launch also while earlier launches are queued") {
  // child (copy a source into staging) -> append staging + offset to the log
  enum { Staging, SourceA, Length, Log, Slots = Log + 8 };
  int* d = DeviceAlloc<int>(Slots);
  const int sourceA = 100;
  // The host copy reads sourceB when the node runs, not when it is added.
  const int sourceB = 200;  // plain host memory, read when the copy runs
  REQUIRE(zofMemcpy(d + SourceA, &sourceA, sizeof(int), zofMemcpyHostToDevice) == zofSuccess);
  const auto childCopying = [&](const void* source, zofMemcpyKind kind) {
    zofGraph_t child = MakeGraph();
    zofGraphNode_t copy = nullptr;
    REQUIRE(zofGraphAddMemcpyNode1D(&copy, child, nullptr, 0, d + Staging, source, sizeof(int),
                                    kind) == zofSuccess);
    return child;
  };
  // Both child graphs write the same Staging slot. Only the source and copy kind differ between
  // them.
  zofGraph_t childA = childCopying(d + SourceA, zofMemcpyDeviceToDevice);
  zofGraph_t childB = childCopying(&sourceB, zofMemcpyHostToDevice);
  const auto appendWithOffset = [&](int offset) {
    return KernelCall(Append, 64, d + Log, d + Length, d + Staging, offset);
  };
  zofGraph_t graph = MakeGraph();
  zofGraphNode_t childNode = AddChild(graph, {}, childA);
  zofGraphNode_t append = AddKernel(graph, {childNode}, appendWithOffset(1));
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();

  StreamGate gate;
  // Holding the stream keeps the following launches queued behind the gate. Each update is
  // therefore made while earlier launches have not yet run.
  gate.hold(stream);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofGraphExecKernelNodeSetParams(exec, append, appendWithOffset(2).params()) ==
          zofSuccess);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofGraphExecChildGraphNodeSetParams(exec, childNode, childB) == zofSuccess);
  // Trace of launches and logged values: launch 1 uses source A with offset 1 and logs 101. Launch
  // 2 uses A with offset 2 and logs 102. Launch 3 uses child B with offset 2 and logs 202. Launch
  // 4 uses B with offset 3 and logs 203. Launch 5, after the gate opens, keeps both updates and
  // logs 203 again.
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofGraphExecKernelNodeSetParams(exec, append, appendWithOffset(3).params()) ==
          zofSuccess);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  gate.open();
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);  // the updates stay
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);

  CHECK(ReadBack(d + Length, 1)[0] == 5);
  CHECK(ReadBack(d + Log, 5) == std::vector<int>{101, 102, 202, 203, 203});
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  for (zofGraph_t g : {graph, childA, childB}) REQUIRE(zofGraphDestroy(g) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE(
    "A disabled kernel node does not run but keeps its edges and runs again when re-enabled") {
  // fast -> join <- slow (sets the flag); join -> append the flag. The join is switched.
  enum { FastCount, JoinCount, Flag, Length, Log, Slots = Log + 8 };
  int* d = DeviceAlloc<int>(Slots);
  zofGraph_t graph = MakeGraph();
  zofGraphNode_t fast = AddKernel(graph, {}, KernelCall(Add, 64, d + FastCount, 1));
  zofGraphNode_t slow =
      AddKernel(graph, {}, KernelCall(DelayedStore, 64, d + Flag, 1, WallClockTicks(10)));
  zofGraphNode_t join = AddKernel(graph, {fast, slow}, KernelCall(Add, 64, d + JoinCount, 1));
  AddKernel(graph, {join}, KernelCall(Append, 64, d + Log, d + Length, d + Flag, 0));
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();

  const auto setEnabled = [&](unsigned enabled) {
    REQUIRE(zofGraphNodeSetEnabled(exec, join, enabled) == zofSuccess);
    // Starting at 2, neither valid answer, makes the check fail if Get leaves the value untouched.
    unsigned seen = 2;
    REQUIRE(zofGraphNodeGetEnabled(exec, join, &seen) == zofSuccess);
    CHECK(seen == enabled);
  };
  const auto launch = [&] {
    REQUIRE(zofMemsetAsync(d + Flag, 0, sizeof(int), stream) == zofSuccess);
    REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  };
  StreamGate gate;
  gate.hold(stream);
  launch();
  setEnabled(0);
  // Launches 2 and 3 run with the join disabled. All four were queued before any ran, so the
  // enable state is taken per launch.
  launch();
  launch();
  setEnabled(1);
  launch();
  gate.open();
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);

  CHECK(ReadBack(d + FastCount, 1)[0] == 4);
  // Only launches 1 and 4 ran the join, giving 2. The fast root ran in all four launches, giving
  // 4.
  CHECK(ReadBack(d + JoinCount, 1)[0] == 2);
  // Even while the join is disabled, the append still waits for the slow root through the kept
  // edges.
  CHECK(ReadBack(d + Log, 4) == std::vector<int>{1, 1, 1, 1});  // appended after the slow root
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("A node after a child graph waits for every sink of the child") {
  // [child: slow sink made first, fast sink made last] -> sum of both
  enum { Slow, Fast, Total, Slots };
  int* d = DeviceAlloc<int>(Slots);
  zofGraph_t child = MakeGraph();
  // The slow sink is added first and the fast sink last. The sum is 12 only if the node after the
  // child waits for both sinks, not just one of them.
  AddKernel(child, {}, KernelCall(DelayedStore, 64, d + Slow, 5, WallClockTicks(10)));
  AddKernel(child, {}, KernelCall(DelayedStore, 64, d + Fast, 7, 0LL));
  zofGraph_t graph = MakeGraph();
  AddKernel(graph, {AddChild(graph, {}, child)}, KernelCall(Sum, 64, d + Total, d + Slow, d + Fast));
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();
  for (int launch = 0; launch < 3; ++launch) {
    REQUIRE(zofMemsetAsync(d, 0, Slots * sizeof(int), stream) == zofSuccess);
    REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
    REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
    CHECK(ReadBack(d + Total, 1)[0] == 12);
  }
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  for (zofGraph_t g : {graph, child}) REQUIRE(zofGraphDestroy(g) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("Disabled copy and memset nodes do not run and run again when re-enabled") {
  // Two rows of two ints, 16 bytes apart: the memset ends exactly where its allocation ends.
  constexpr size_t kInts = 6;
  int* rows = DeviceAlloc<int>(kInts);
  int* copied = DeviceAlloc<int>(1);
  const int source = 9;
  zofGraph_t graph = MakeGraph();
  // The fields are destination, element size, height, pitch, value and width. This writes two
  // 4-byte 7s per row, at ints 0–1 and 4–5. The second row starts at byte 16 and ends at byte 24,
  // the allocation's end.
  const zofMemsetParams fill{rows, sizeof(int), 2, 4 * sizeof(int), 7, 2};
  zofGraphNode_t memset = nullptr;
  REQUIRE(zofGraphAddMemsetNode(&memset, graph, nullptr, 0, &fill) == zofSuccess);
  zofGraphNode_t copy = nullptr;
  REQUIRE(zofGraphAddMemcpyNode1D(&copy, graph, nullptr, 0, copied, &source, sizeof(int),
                                  zofMemcpyHostToDevice) == zofSuccess);
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();
  const auto setEnabled = [&](unsigned enabled) {
    for (zofGraphNode_t node : {memset, copy}) {
      REQUIRE(zofGraphNodeSetEnabled(exec, node, enabled) == zofSuccess);
      unsigned seen = 2;
      REQUIRE(zofGraphNodeGetEnabled(exec, node, &seen) == zofSuccess);
      CHECK(seen == enabled);
    }
  };

  setEnabled(0);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  // With both nodes disabled, the zeros from DeviceAlloc survive the launch.
  CHECK(ReadBack(rows, kInts) == std::vector<int>(kInts, 0));
  CHECK(ReadBack(copied, 1)[0] == 0);
  setEnabled(1);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  // Ints 2–3 lie in the pitch gap between the rows, so they stay 0.
  CHECK(ReadBack(rows, kInts) == std::vector<int>{7, 7, 0, 0, 7, 7});
  CHECK(ReadBack(copied, 1)[0] == 9);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofFree(copied) == zofSuccess);
  REQUIRE(zofFree(rows) == zofSuccess);
}

TEST_CASE("A graph launched on the null stream waits for earlier work of blocking streams") {
  zofStream_t blocking = MakeStream(zofStreamDefault);
  StreamGate gate;
  // `earlier` is handed to RaiseFlag on the gated blocking stream, and the graph's host node reads
  // it. `done` is true only if the graph ran after that earlier work.
  std::atomic<bool> earlier{false};
  gate.hold(blocking);
  REQUIRE(zofLaunchHostFunc(blocking, RaiseFlag, &earlier) == zofSuccess);
  struct Seen {
    const std::atomic<bool>* earlier;
    bool done;
  } seen{&earlier, false};
  zofGraph_t graph = MakeGraph();
  AddHost(
      graph, {}, [](void* data) {
        auto* s = static_cast<Seen*>(data);
        s->done = s->earlier->load();
      },
      &seen);
  zofGraphExec_t exec = Instantiate(graph);
  REQUIRE(zofGraphLaunch(exec, nullptr) == zofSuccess);
  // The gate is opened from another thread after 20 ms. Until then, the main thread's null-stream
  // synchronize waits behind the held blocking stream.
  std::thread opener = gate.openLater(std::chrono::milliseconds(20));
  REQUIRE(zofStreamSynchronize(nullptr) == zofSuccess);
  CHECK(seen.done);
  opener.join();
  REQUIRE(zofStreamDestroy(blocking) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
}

TEST_CASE("Host nodes run once per launch") {
  std::atomic<int> counts[3] = {0, 0, 0};
  zofGraph_t graph = MakeGraph();
  zofGraphNode_t left = AddHost(graph, {}, Count, &counts[0]);
  zofGraphNode_t right = AddHost(graph, {}, Count, &counts[1]);
  AddHost(graph, {left, right}, Count, &counts[2]);
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();
  constexpr int kLaunches = 100;
  // One hundred launches are queued with no synchronize between them. Each of the three nodes must
  // count exactly once per launch.
  for (int i = 0; i < kLaunches; ++i) REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  for (const auto& count : counts) CHECK(count.load() == kLaunches);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
}

TEST_CASE("A kernel fault in a graph is reported through the launching stream") {
  int* d = DeviceAlloc<int>(1);
  zofGraph_t graph = MakeGraph();
  AddKernel(graph, {}, KernelCall(Add, 64, d, 1));
  // Trap has no edge to Add, so Add still runs and d ends at 1.
  AddKernel(graph, {}, KernelCall(Trap, 1));
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  // The fault appears at synchronize and in both last-error queries. The second synchronize
  // returns success, so the fault is not reported again.
  CHECK(zofStreamSynchronize(stream) == zofErrorIllegalInstruction);
  CHECK(zofGetLastError() == zofErrorIllegalInstruction);
  CHECK(zofExtGetLastError() == zofErrorIllegalInstruction);
  CHECK(zofStreamSynchronize(stream) == zofSuccess);  // reported once
  CHECK(ReadBack(d, 1)[0] == 1);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofFree(d) == zofSuccess);
}

TEST_CASE("Independent roots run at the same time on different streams") {
  Rendezvous rendezvous;
  zofGraph_t graph = MakeGraph();
  // Both roots share one Rendezvous. Its met count is read only after the stream has been
  // synchronized.
  AddHost(graph, {}, Meet, &rendezvous);
  AddHost(graph, {}, Meet, &rendezvous);
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(rendezvous.met.load() == 2);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
}

TEST_CASE("Memset and copy nodes write what they describe") {
  // The value is cut to each element size and stored little-endian. Example for elementSize 2:
  // each row's first 6 bytes are cd ab cd ab cd ab, and the rest stay 0xee.
  const unsigned elementSize = GENERATE(1u, 2u, 4u);
  CAPTURE(elementSize);
  constexpr size_t kPitch = 16, kRows = 3, kWidth = 3;
  constexpr unsigned kValue = 0x1234abcdu;
  std::byte* device = nullptr;
  REQUIRE(zofMalloc(&device, kPitch * kRows) == zofSuccess);
  // The 0xee fill marks bytes the memset must not touch: the pitch gaps beyond each row's width.
  REQUIRE(zofMemset(device, 0xee, kPitch * kRows) == zofSuccess);
  std::vector<std::byte> host(kPitch * kRows);

  zofGraph_t graph = MakeGraph();
  const zofMemsetParams fill{device, elementSize, kRows, kPitch, kValue, kWidth};
  zofGraphNode_t fillNode = nullptr;
  REQUIRE(zofGraphAddMemsetNode(&fillNode, graph, nullptr, 0, &fill) == zofSuccess);
  zofGraphNode_t copy = nullptr;
  // The copy lists the memset as its one predecessor, so it reads the device buffer only after the
  // fill.
  REQUIRE(zofGraphAddMemcpyNode1D(&copy, graph, &fillNode, 1, host.data(), device, host.size(),
                                  zofMemcpyDeviceToHost) == zofSuccess);
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = MakeStream();
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);

  std::vector<std::byte> expected(kPitch * kRows, std::byte{0xee});
  for (size_t row = 0; row < kRows; ++row) {
    for (size_t i = 0; i < kWidth; ++i) {
      for (size_t b = 0; b < elementSize; ++b) {  // little-endian elements
        expected[row * kPitch + i * elementSize + b] = std::byte((kValue >> (8 * b)) & 0xff);
      }
    }
  }
  CHECK(host == expected);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofFree(device) == zofSuccess);
}

namespace {

// Three chains (head -> tail) whose tails take 1, 3 and 5 ms: the chains of a launch finish at
// different times on different streams.
struct ChainGraph {
  static constexpr int kChains = 3;
  // Coherent host memory lets CheckCounts read the tails' increments on the host between queued
  // launches.
  int* count = nullptr;  // per chain: launches completed, host-visible
  int* errors = nullptr;
  zofGraph_t graph = nullptr;
  zofGraphExec_t exec = nullptr;

  ChainGraph() {
    REQUIRE(zofHostMalloc(&count, kChains * sizeof(int), zofHostMallocCoherent) == zofSuccess);
    std::memset(count, 0, kChains * sizeof(int));
    errors = DeviceAlloc<int>(1);
    graph = MakeGraph();
    for (int chain = 0; chain < kChains; ++chain) {
      zofGraphNode_t head =
          AddKernel(graph, {}, KernelCall(ChainHead, 64, count, chain, kChains, errors));
      AddKernel(graph, {head},
                KernelCall(ChainTail, 64, count, chain, WallClockTicks(1 + 2 * chain)));
    }
    exec = Instantiate(graph);
  }
  ~ChainGraph() {
    // The destroy calls' results are ignored. Only the tests check cleanup results.
    zofGraphExecDestroy(exec);
    zofGraphDestroy(graph);
    zofFree(errors);
    zofHostFree(count);
  }
};

// Run after launch k: every chain must have completed exactly k launches.
struct CountCheck {
  const ChainGraph* chains;
  int expected;
  int failures;
};

// This runs as a stream host function after launch `expected`. It counts one failure for every
// chain whose completed-launch count differs.
void CheckCounts(void* data) {
  auto* check = static_cast<CountCheck*>(data);
  for (int chain = 0; chain < ChainGraph::kChains; ++chain) {
    if (__atomic_load_n(check->chains->count + chain, __ATOMIC_ACQUIRE) != check->expected) {
      ++check->failures;
    }
  }
}

// Launches back to back, with a host check after every third launch; returns failed checks.
int RunChains(const ChainGraph& chains, zofStream_t stream, int launches) {
  // Only indices 1 through launches / 3 are used, one for each k = 3, 6, …. Index 0 keeps expected
  // 0 and failures 0. For 150 launches that is 51 entries, 50 of them used.
  std::vector<CountCheck> checks(launches / 3 + 1, CountCheck{&chains, 0, 0});
  bool ok = true;
  // Launching stops at the first failed call. A failed launch, host-function queue or synchronize
  // adds one failure.
  for (int k = 1; k <= launches && ok; ++k) {
    ok = zofGraphLaunch(chains.exec, stream) == zofSuccess;
    if (ok && k % 3 == 0) {
      checks[k / 3].expected = k;
      ok = zofLaunchHostFunc(stream, CheckCounts, &checks[k / 3]) == zofSuccess;
    }
  }
  // The synchronize runs even when `ok` is already false. This keeps `checks` alive until every
  // queued host function that points into it has run.
  ok = zofStreamSynchronize(stream) == zofSuccess && ok;
  int failures = ok ? 0 : 1;
  for (const CountCheck& check : checks) failures += check.failures;
  return failures;
}

}  // namespace

TEST_CASE("Launches on one stream never overlap even with four threads launching at once") {
  const int threads = GENERATE(1, 4);
  CAPTURE(threads);
  constexpr int kLaunches = 150;
  std::vector<std::unique_ptr<ChainGraph>> chains;
  std::vector<zofStream_t> streams;
  for (int t = 0; t < threads; ++t) {
    chains.push_back(std::make_unique<ChainGraph>());
    streams.push_back(MakeStream());
  }
  // Each entry starts at -1, so a thread that never stored its result fails the check.
  std::vector<int> failures(threads, -1);
  std::vector<std::thread> launchers;
  for (int t = 0; t < threads; ++t) {
    // Each thread launches its own graph on its own stream. Only launches within a stream are
    // expected not to overlap.
    launchers.emplace_back([&, t] { failures[t] = RunChains(*chains[t], streams[t], kLaunches); });
  }
  for (std::thread& launcher : launchers) launcher.join();

  for (int t = 0; t < threads; ++t) {
    CAPTURE(t);
    CHECK(failures[t] == 0);
    CHECK(ReadBack(chains[t]->errors, 1)[0] == 0);
    for (int chain = 0; chain < ChainGraph::kChains; ++chain) {
      // Each chain's count equals the number of launches only if every tail ran exactly once per
      // launch.
      CHECK(chains[t]->count[chain] == kLaunches);
    }
    REQUIRE(zofStreamDestroy(streams[t]) == zofSuccess);
  }
}
