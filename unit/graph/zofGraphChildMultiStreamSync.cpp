// Ordering of graphs with child-graph nodes while the runtime spreads them over several streams:
// the boundary of an updated child graph, sibling child graphs behind earlier stream work, and a
// child graph nested in another. A node started too early samples its input before the producer
// wrote it and records -1 (or a short sum) instead of the expected value.

#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "dot_file.h"
#include "stream_drain.h"
#include "zof_test_common.h"

namespace {

// Each delayed kernel waits this long before writing, which gives a node started too early time to
// read the value before the write.
constexpr long long kSpinMs = 5;

// ---------------------------------------------------------------------------------------------
// Device code: every kernel acts in thread 0 of block 0 only.

__device__ bool FirstThread() { return threadIdx.x == 0 && blockIdx.x == 0; }

// Waits `ticks` of the device wall clock, sleeping briefly between polls.
__device__ void Spin(long long ticks) {
  // Converted to signed so the difference below stays a plain count of ticks.
  const long long t0 = static_cast<long long>(wall_clock64());
  while (static_cast<long long>(wall_clock64()) - t0 < ticks) __zof_sleep(8);
}

__global__ void write_val(int* dst, int v) {
  // The launches use one thread, and this guard keeps any larger launch to a single writer.
  if (!FirstThread()) return;
  *dst = v;
}

__global__ void delayed_write(int* dst, int v, long long spin) {
  if (!FirstThread()) return;
  // Delays the write so that a consumer which does not wait for it reads the old value.
  Spin(spin);
  *dst = v;
}

// Samples `src` once at its start, so it records whether the producer had finished when this
// node started, not when it ended.
__global__ void delayed_check_write(int* src, int expected, int* dst, int v, long long spin) {
  if (!FirstThread()) return;
  // Read once, before the delay, with acquire ordering. Reading after the delay could see the
  // producer's write even when this node started early.
  const int seen = __atomic_load_n(src, __ATOMIC_ACQUIRE);
  Spin(spin);
  *dst = seen == expected ? v : -1;
}

// Launched on the stream ahead of a graph: after the delay it zeroes all three targets, so any
// node that ran early has its value overwritten.
__global__ void delayed_zero3(int* a, int* b, int* c, long long spin) {
  if (!FirstThread()) return;
  Spin(spin);
  *a = 0;
  *b = 0;
  *c = 0;
}

// Reads both inputs, so it is only correct if both producers have finished.
__global__ void add_vals(int* out, const int* a, const int* b) {
  if (!FirstThread()) return;
  *out = *a + *b;
}

__global__ void add_three_vals(int* out, const int* a, const int* b, const int* c) {
  if (!FirstThread()) return;
  *out = *a + *b + *c;
}

// Writes 2 only if data[0] already holds the producer's 1, that is, only if this child root
// started after the producer.
__global__ void child_branch_a(int* data) {
  if (!FirstThread()) return;
  data[1] = data[0] == 1 ? 2 : -1;
}

// Writes 1 only if both child roots' results are visible: branch a's 2 in data[1] and branch b's 3
// in data[2].
__global__ void parent_consumer(int* data, int slot) {
  if (!FirstThread()) return;
  data[slot] = data[1] == 2 && data[2] == 3 ? 1 : -1;
}

// ---------------------------------------------------------------------------------------------
// Host helpers

// Ticks of kSpinMs on device 0's wall clock.
long long SpinTicks() {
  int rate_khz = 0;
  ZOF_CHECK(zofDeviceGetAttribute(&rate_khz, zofDeviceAttributeWallClockRate, 0));
  // A rate in kHz is ticks per millisecond, e.g. 100000 kHz × 5 ms = 500000 ticks.
  return static_cast<long long>(rate_khz) * kSpinMs;
}

// Adds a kernel node of one block of one thread; `args` must stay alive with the graph.
void add_kernel_node(zofGraph_t g, zofGraphNode_t* out, zofGraphNode_t* deps, size_t ndeps,
                     void* func, void** args) {
  // Value-initialised, so every field not set below, such as dynamic shared memory, stays zero.
  zofKernelNodeParams params{};
  params.func = func;
  params.gridDim = dim3(1, 1, 1);
  params.blockDim = dim3(1, 1, 1);
  // Only the array pointer is passed, and the values are read through it from locals of the
  // caller.
  params.kernelParams = args;
  ZOF_CHECK(zofGraphAddKernelNode(out, g, deps, ndeps, &params));
}

// Stream numbers of the launched graph alone: from the first graph label line up to the second,
// which opens the first embedded child graph.
std::set<int> ParseTopLevelSegmentStreams(const std::string& path) {
  std::ifstream dot(path);
  // Matches the label lines that open each graph in the dump.
  const std::regex graph_label_re("label=\"graph_[0-9]+\"");
  std::set<int> streams;
  // Acts as a flag: 0 before the first graph label, 1 after it.
  int graph_count = 0;
  std::string line;
  while (std::getline(dot, line)) {
    const bool graph_label = std::regex_search(line, graph_label_re);
    // A second graph label opens an embedded child graph, so reading stops before its stream
    // numbers.
    if (graph_label && graph_count != 0) break;
    if (graph_label) graph_count = 1;
    if (graph_count == 0) continue;
    AddStreamNumbers(line, streams);
  }
  // Empty if the file is missing or holds no graph label, since the read loop ends at once.
  return streams;
}

}  // namespace

TEST_CASE("Unit_zofGraphChildMultiStream_ParentChildBoundarySync",
          "[graph][child][multistream][level_2]") {
  // Filler successors of the producer, created before the child node, change where the runtime
  // places the child node.
  const int child_stream = GENERATE(0, 1, 2);
  // The generated value ranges over 0, 1 and 2 filler nodes, so the case runs three times.
  INFO("child node on parent stream " << child_stream);
  // Not const, because its address is stored in the argument arrays.
  long long spin = SpinTicks();

  int* data = nullptr;
  int* update_scratch = nullptr;
  int* initial_update_source = nullptr;
  int* filler_result = nullptr;
  // Five slots: [0] producer, [1] branch a, [2] branch b, [3] and [4] the two consumers.
  ZOF_CHECK(zofMalloc(&data, 5 * sizeof(int)));
  ZOF_CHECK(zofMalloc(&update_scratch, sizeof(int)));
  ZOF_CHECK(zofMalloc(&initial_update_source, sizeof(int)));
  ZOF_CHECK(zofMalloc(&filler_result, sizeof(int)));
  zofGraph_t child = nullptr;
  zofGraph_t updated_child = nullptr;
  zofGraph_t parent = nullptr;
  ZOF_CHECK(zofGraphCreate(&child, 0));
  ZOF_CHECK(zofGraphCreate(&updated_child, 0));
  ZOF_CHECK(zofGraphCreate(&parent, 0));

  int one = 1;
  // The argument arrays hold the address of each pointer variable, so data0 and data2 must be
  // named locals that live as long as the graph.
  int* data0 = data;
  int filler_value = 7;
  int initial_host_value = 11;
  int updated_host_value = 22;
  int three = 3;
  int* data2 = data + 2;
  int slot_a = 3;
  int slot_b = 4;
  void* producer_args[] = {&data0, &one, &spin};
  void* filler_args[] = {&filler_result, &filler_value};
  void* branch_a_args[] = {&data};
  // Branch b checks data[0] == 1 at its start, waits, and then writes 3 to data[2], or -1 if it
  // started too early.
  void* branch_b_args[] = {&data0, &one, &data2, &three, &spin};
  void* consumer_a_args[] = {&data, &slot_a};
  void* consumer_b_args[] = {&data, &slot_b};

  zofGraphNode_t producer = nullptr;
  add_kernel_node(parent, &producer, nullptr, 0, reinterpret_cast<void*>(delayed_write),
                  producer_args);
  // Each filler depends only on the producer and writes 7 to the same scratch int. Their value is
  // never read back.
  for (int i = 0; i < child_stream; ++i) {
    zofGraphNode_t filler = nullptr;
    add_kernel_node(parent, &filler, &producer, 1, reinterpret_cast<void*>(write_val),
                    filler_args);
  }
  // The original child copies 11 from here and the updated child copies 22 from the host, so the
  // scratch value shows which child graph ran.
  ZOF_CHECK(zofMemcpy(initial_update_source, &initial_host_value, sizeof(int),
                      zofMemcpyHostToDevice));

  // Both child graphs have the same three roots; only the copy's source tells them apart.
  auto addChildRoots = [&branch_a_args, &branch_b_args, &update_scratch](
                           zofGraph_t graph, const void* update_source,
                           zofMemcpyKind update_kind) {
    zofGraphNode_t branch_a = nullptr;
    zofGraphNode_t branch_b = nullptr;
    zofGraphNode_t update_memcpy = nullptr;
    add_kernel_node(graph, &branch_a, nullptr, 0, reinterpret_cast<void*>(child_branch_a),
                    branch_a_args);
    add_kernel_node(graph, &branch_b, nullptr, 0, reinterpret_cast<void*>(delayed_check_write),
                    branch_b_args);
    ZOF_CHECK(zofGraphAddMemcpyNode1D(&update_memcpy, graph, nullptr, 0, update_scratch,
                                      update_source, sizeof(int), update_kind));
  };
  // The original child copies device to device and the replacement copies from host memory; the
  // test checks only that the replacement's value arrives.
  addChildRoots(child, initial_update_source, zofMemcpyDeviceToDevice);
  addChildRoots(updated_child, &updated_host_value, zofMemcpyHostToDevice);

  zofGraphNode_t child_node = nullptr;
  // The child node depends on the producer, so all three of its roots must wait for the producer's
  // delayed write.
  ZOF_CHECK(zofGraphAddChildGraphNode(&child_node, parent, &producer, 1, child));
  zofGraphNode_t consumer_a = nullptr;
  zofGraphNode_t consumer_b = nullptr;
  // The two consumers share one dependency and differ only in their slot, 3 and 4.
  add_kernel_node(parent, &consumer_a, &child_node, 1, reinterpret_cast<void*>(parent_consumer),
                  consumer_a_args);
  add_kernel_node(parent, &consumer_b, &child_node, 1, reinterpret_cast<void*>(parent_consumer),
                  consumer_b_args);

  zofGraphExec_t exec = nullptr;
  ZOF_CHECK(zofGraphInstantiate(&exec, parent, nullptr, nullptr, 0));
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));
  // Swaps the instantiated child for updated_child after instantiation and before any launch, so
  // every launch must run the updated copy node.
  ZOF_CHECK(zofGraphExecChildGraphNodeSetParams(exec, child_node, updated_child));
  // The dump is not read here; the guard only removes the file that the launch may write.
  const DotFileGuard dot_guard(PrepareDotFile());

  // The second launch of the same executable graph must keep the ordering and the update.
  for (int iteration = 0; iteration < 2; ++iteration) {
    INFO("iteration " << iteration);
    // Per-iteration read-back targets. The drain below is declared after them, so it runs before
    // they go out of scope.
    int result[5] = {};
    int scratch = 0;
    // The read-backs target these locals: a failed check must not leave them pending.
    const DrainOnExit drain({&stream, 1});
    // Clears all five slots, so each iteration's values can only come from this launch.
    ZOF_CHECK(zofMemset(data, 0, 5 * sizeof(int)));
    // Queued ahead of the launch on the same stream, so 22 can only come from this iteration's
    // copy node.
    ZOF_CHECK(zofMemsetAsync(update_scratch, 0, sizeof(int), stream));
    ZOF_CHECK(zofGraphLaunch(exec, stream));
    ZOF_CHECK(zofMemcpyAsync(result, data, 5 * sizeof(int), zofMemcpyDeviceToHost, stream));
    ZOF_CHECK(zofMemcpyAsync(&scratch, update_scratch, sizeof(int), zofMemcpyDeviceToHost,
                             stream));
    ZOF_CHECK(zofStreamSynchronize(stream));
    // The trace is 1 from the producer, 2 and 3 from the child roots, and 1 from each consumer. A
    // -1 in a slot names the node that started too early.
    REQUIRE(result[0] == 1);
    REQUIRE(result[1] == 2);
    REQUIRE(result[2] == 3);
    REQUIRE(result[3] == 1);
    REQUIRE(result[4] == 1);
    REQUIRE(scratch == updated_host_value);
  }

  // Runs only when every check passed; a failed check unwinds and leaves these resources.
  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofGraphExecDestroy(exec));
  ZOF_CHECK(zofGraphDestroy(parent));
  ZOF_CHECK(zofGraphDestroy(child));
  ZOF_CHECK(zofGraphDestroy(updated_child));
  ZOF_CHECK(zofFree(data));
  ZOF_CHECK(zofFree(update_scratch));
  ZOF_CHECK(zofFree(initial_update_source));
  ZOF_CHECK(zofFree(filler_result));
}

TEST_CASE("Unit_zofGraphChildMultiStream_SiblingChildren", "[graph][child][multistream][level_2]") {
  long long spin = SpinTicks();
  int* d_a = nullptr;
  int* d_b = nullptr;
  int* d_c = nullptr;
  int* d_sum = nullptr;
  ZOF_CHECK(zofMalloc(&d_a, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_b, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_c, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_sum, sizeof(int)));
  zofGraph_t child1 = nullptr;
  zofGraph_t child2 = nullptr;
  zofGraph_t child3 = nullptr;
  ZOF_CHECK(zofGraphCreate(&child1, 0));
  ZOF_CHECK(zofGraphCreate(&child2, 0));
  ZOF_CHECK(zofGraphCreate(&child3, 0));

  // The sum is expected to be 10 + 20 + 30 = 60.
  int v1 = 10;
  int v2 = 20;
  int v3 = 30;
  void* c1_args[] = {&d_a, &v1};
  void* c2_args[] = {&d_b, &v2, &spin};
  void* c3_args[] = {&d_c, &v3};
  zofGraphNode_t c1 = nullptr;
  zofGraphNode_t c2 = nullptr;
  zofGraphNode_t c3 = nullptr;
  add_kernel_node(child1, &c1, nullptr, 0, reinterpret_cast<void*>(write_val), c1_args);
  // Only child2 delays its write, so it finishes last and the sum must still wait for it.
  add_kernel_node(child2, &c2, nullptr, 0, reinterpret_cast<void*>(delayed_write), c2_args);
  add_kernel_node(child3, &c3, nullptr, 0, reinterpret_cast<void*>(write_val), c3_args);

  zofGraph_t parent = nullptr;
  ZOF_CHECK(zofGraphCreate(&parent, 0));
  zofGraphNode_t p_child1 = nullptr;
  zofGraphNode_t p_child2 = nullptr;
  zofGraphNode_t p_child3 = nullptr;
  // The three child nodes have no dependencies, so nothing in the graph orders them against each
  // other.
  ZOF_CHECK(zofGraphAddChildGraphNode(&p_child1, parent, nullptr, 0, child1));
  ZOF_CHECK(zofGraphAddChildGraphNode(&p_child2, parent, nullptr, 0, child2));
  ZOF_CHECK(zofGraphAddChildGraphNode(&p_child3, parent, nullptr, 0, child3));
  zofGraphNode_t deps[] = {p_child1, p_child2, p_child3};
  void* sum_args[] = {&d_sum, &d_a, &d_b, &d_c};
  zofGraphNode_t p_sum = nullptr;
  // The sum depends on all three child nodes.
  add_kernel_node(parent, &p_sum, deps, 3, reinterpret_cast<void*>(add_three_vals), sum_args);

  // The stale dump is removed before the launch, so the parse below can only read this launch's
  // dump.
  const std::string dot_path = PrepareDotFile();
  const DotFileGuard dot_guard(dot_path);
  zofGraphExec_t exec = nullptr;
  ZOF_CHECK(zofGraphInstantiate(&exec, parent, nullptr, nullptr, 0));
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));
  // Every child graph must wait for this earlier work on the launch stream, or its value is
  // overwritten by the zeros.
  zofLaunchKernelGGL(delayed_zero3, dim3(1), dim3(1), 0, stream, d_a, d_b, d_c, spin);
  ZOF_CHECK(zofGetLastError());
  ZOF_CHECK(zofGraphLaunch(exec, stream));
  ZOF_CHECK(zofStreamSynchronize(stream));

  int sum = 0;
  ZOF_CHECK(zofMemcpy(&sum, d_sum, sizeof(int), zofMemcpyDeviceToHost));
  // 60 only if every child graph ran after the zeroing and the sum ran after all three children.
  REQUIRE(sum == 60);
  const std::set<int> expected_streams = {0, 1, 2};
  // The launched graph's own segments must name streams 0, 1 and 2 and no others. Stream numbers
  // from the embedded children are not counted.
  REQUIRE(ParseTopLevelSegmentStreams(dot_path) == expected_streams);

  ZOF_CHECK(zofGraphExecDestroy(exec));
  ZOF_CHECK(zofGraphDestroy(parent));
  ZOF_CHECK(zofGraphDestroy(child1));
  ZOF_CHECK(zofGraphDestroy(child2));
  ZOF_CHECK(zofGraphDestroy(child3));
  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofFree(d_a));
  ZOF_CHECK(zofFree(d_b));
  ZOF_CHECK(zofFree(d_c));
  ZOF_CHECK(zofFree(d_sum));
}

TEST_CASE("Unit_zofGraphChildMultiStream_NestedChild", "[graph][child][multistream][level_2]") {
  long long spin = SpinTicks();
  zofGraph_t inner = nullptr;
  zofGraph_t outer = nullptr;
  zofGraph_t parent = nullptr;
  ZOF_CHECK(zofGraphCreate(&inner, 0));
  ZOF_CHECK(zofGraphCreate(&outer, 0));
  ZOF_CHECK(zofGraphCreate(&parent, 0));

  int* d_p = nullptr;
  int* d_x = nullptr;
  int* d_y = nullptr;
  int* d_z = nullptr;
  int* d_zero = nullptr;
  int* d_final = nullptr;
  ZOF_CHECK(zofMalloc(&d_p, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_x, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_y, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_z, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_zero, sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_final, sizeof(int)));
  // d_p and d_y must start at 0 for the early-start check and d_zero stays 0 as the consumer's
  // second operand. d_x and d_z are written before they are read.
  ZOF_CHECK(zofMemset(d_p, 0, sizeof(int)));
  ZOF_CHECK(zofMemset(d_y, 0, sizeof(int)));
  ZOF_CHECK(zofMemset(d_zero, 0, sizeof(int)));

  int one = 1;
  int five = 5;
  int seven = 7;
  void* producer_args[] = {&d_p, &one, &spin};
  void* ix_args[] = {&d_x, &five};
  // iy checks that d_p == 1 at its start and writes 7 to d_y, or -1 if the producer had not
  // finished.
  void* iy_args[] = {&d_p, &one, &d_y, &seven, &spin};
  void* oz_args[] = {&d_z, &d_x, &d_y};
  void* consumer_args[] = {&d_final, &d_z, &d_zero};

  zofGraphNode_t ix = nullptr;
  zofGraphNode_t iy = nullptr;
  add_kernel_node(inner, &ix, nullptr, 0, reinterpret_cast<void*>(write_val), ix_args);
  add_kernel_node(inner, &iy, nullptr, 0, reinterpret_cast<void*>(delayed_check_write), iy_args);

  zofGraphNode_t o_child = nullptr;
  ZOF_CHECK(zofGraphAddChildGraphNode(&o_child, outer, nullptr, 0, inner));
  zofGraphNode_t oz = nullptr;
  // z = x + y = 5 + 7 once both inner nodes are done.
  add_kernel_node(outer, &oz, &o_child, 1, reinterpret_cast<void*>(add_vals), oz_args);

  zofGraphNode_t producer = nullptr;
  add_kernel_node(parent, &producer, nullptr, 0, reinterpret_cast<void*>(delayed_write),
                  producer_args);
  zofGraphNode_t p_child = nullptr;
  // The outer child node waits for the producer, and so must the inner graph nested two levels
  // down.
  ZOF_CHECK(zofGraphAddChildGraphNode(&p_child, parent, &producer, 1, outer));
  zofGraphNode_t p_consumer = nullptr;
  // final = z + 0, so the result is z unchanged.
  add_kernel_node(parent, &p_consumer, &p_child, 1, reinterpret_cast<void*>(add_vals),
                  consumer_args);

  zofGraphExec_t exec = nullptr;
  ZOF_CHECK(zofGraphInstantiate(&exec, parent, nullptr, nullptr, 0));
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));
  // Removes the dump file around the launch; the dump is not read in this test.
  const DotFileGuard dot_guard(PrepareDotFile());
  ZOF_CHECK(zofGraphLaunch(exec, stream));
  ZOF_CHECK(zofStreamSynchronize(stream));

  int final = 0;
  ZOF_CHECK(zofMemcpy(&final, d_final, sizeof(int), zofMemcpyDeviceToHost));
  // 12 = 5 + 7. If iy started before the producer wrote, y is -1 and final is 4.
  REQUIRE(final == 12);

  ZOF_CHECK(zofGraphExecDestroy(exec));
  ZOF_CHECK(zofGraphDestroy(parent));
  ZOF_CHECK(zofGraphDestroy(outer));
  ZOF_CHECK(zofGraphDestroy(inner));
  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofFree(d_p));
  ZOF_CHECK(zofFree(d_x));
  ZOF_CHECK(zofFree(d_y));
  ZOF_CHECK(zofFree(d_z));
  ZOF_CHECK(zofFree(d_zero));
  ZOF_CHECK(zofFree(d_final));
}

// Names all eight kernels defined above.
ZOF_REGISTER_KERNELS(write_val, delayed_write, delayed_check_write, delayed_zero3, add_vals,
                     add_three_vals, child_branch_a, parent_consumer);
