// Repeated launches of instantiated graphs on the fast launch path: chains of dependent kernel
// nodes with device-side counters, concurrent launcher threads, a join through an empty node,
// kernel-to-copy edges and child-graph edges. Ordering faults show as device error counts,
// host check failures or wrong values; the graph dump tells how many streams the runtime used.

#include <algorithm>
#include <array>
#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dot_file.h"
#include "stream_drain.h"
#include "utils.h"
#include "zof_test_common.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Device code

// Busy-waits `ticks` of the device wall clock without pausing, so that delays stay short.
__device__ void Spin(long long ticks) {
  const long long t0 = static_cast<long long>(wall_clock64());
  while (static_cast<long long>(wall_clock64()) - t0 < ticks) {
  }
}

// Counts every chain still behind this one: the previous launch must have finished everywhere.
__global__ void ChainHead(volatile int* count, int chain, int num_chains, int* errors) {
  if (threadIdx.x != 0) return;
  for (int j = 0; j < num_chains; ++j) {
    const int other = count[j];
    const int own = count[chain];
    if (other < own) atomicAdd(errors, 1);
  }
}

// A plain read-increment-write: only safe while launches do not overlap, which is the point.
__global__ void ChainTail(volatile int* count, int chain, long long spin) {
  if (threadIdx.x != 0) return;
  Spin(spin);
  count[chain] = count[chain] + 1;
}

__global__ void JoinRoot(volatile int* count, int root, long long spin) {
  if (threadIdx.x != 0) return;
  Spin(spin);
  count[root] = count[root] + 1;
}

// Reaches the roots only through the empty join node: each must be exactly one launch ahead.
__global__ void JoinCheck(volatile int* count, int num_roots, int* errors) {
  if (threadIdx.x != 0) return;
  for (int j = 0; j < num_roots; ++j) {
    const int root = count[j];
    const int checker = count[num_roots];
    if (root != checker + 1) atomicAdd(errors, 1);
  }
  count[num_roots] = count[num_roots] + 1;
}

// Only thread 0 waits and there is no barrier, so a copy that starts early sees stale values.
__global__ void FillValue(int* data, int value, long long spin) {
  const int t = threadIdx.x;
  if (t == 0) Spin(spin);
  data[t] = value + t;
}

__global__ void SetValue(int* data, int index, int value, long long spin) {
  if (threadIdx.x != 0) return;
  Spin(spin);
  data[index] = value;
}

__global__ void SumValues(const int* data, int count, int* sum) {
  if (threadIdx.x != 0) return;
  int s = 0;
  for (int i = 0; i < count; ++i) s += data[i];
  *sum = s;
}

// ---------------------------------------------------------------------------------------------
// Graph dump file

struct Segment {
  int stream;
  int level;
};

// Segments by segment number; a file that cannot be read gives an empty map.
std::map<int, Segment> ParseSegments(const std::string& path) {
  std::ifstream f(path);
  std::map<int, Segment> segments;
  const std::regex re(R"(Segment (\d+)\\nStream: (\d+)\\nLevel: (\d+))");
  std::string line;
  std::smatch match;
  while (std::getline(f, line)) {
    if (!std::regex_search(line, match, re)) continue;
    const int stream = std::stoi(match[2]);
    const int level = std::stoi(match[3]);
    segments[std::stoi(match[1])] = {stream, level};
  }
  return segments;
}

std::set<int> Streams(const std::map<int, Segment>& segments) {
  std::set<int> streams;
  for (const auto& entry : segments) streams.insert(entry.second.stream);
  return streams;
}

// The dump file of one test case: a stale one is removed on construction, ours on destruction.
struct DotFile : DotFileGuard {
  DotFile() : DotFileGuard(PrepareDotFile()) {}
};

// ---------------------------------------------------------------------------------------------
// Chain fixture

// Every kernel node of this unit is one block of 64 threads.
zofGraphNode_t AddKernel(zofGraph_t graph, const zofGraphNode_t* deps, size_t num_deps,
                         void* func, void** args) {
  zofKernelNodeParams params{};
  params.func = func;
  params.gridDim = dim3(1, 1, 1);
  params.blockDim = dim3(64, 1, 1);
  params.kernelParams = args;
  zofGraphNode_t node = nullptr;
  ZOF_CHECK(zofGraphAddKernelNode(&node, graph, deps, num_deps, &params));
  return node;
}

// A graph of independent head-tail chains, instantiated twice. The destructor makes no runtime
// call: Destroy() releases the runtime objects, so a failed check leaves them allocated.
struct Chains {
  explicit Chains(int n);
  Chains(const Chains&) = delete;
  Chains& operator=(const Chains&) = delete;

  int DeviceErrors() const;
  void Destroy();

  int num_chains;
  int* count = nullptr;  // coherent pinned memory: host callbacks read it without a copy
  int* errors = nullptr;
  zofGraph_t graph = nullptr;
  zofGraphExec_t exec[2] = {};
  std::vector<int> chain;
  std::vector<long long> spin;
  std::vector<std::array<void*, 4>> head_args;
  std::vector<std::array<void*, 3>> tail_args;
};

Chains::Chains(int n)
    : num_chains(n), chain(n), spin(n), head_args(n), tail_args(n) {
  ZOF_CHECK(zofHostMalloc(&count, num_chains * sizeof(int), zofHostMallocCoherent));
  for (int j = 0; j < n; ++j) count[j] = 0;
  ZOF_CHECK(zofMalloc(&errors, sizeof(int)));
  ZOF_CHECK(zofMemset(errors, 0, sizeof(int)));
  ZOF_CHECK(zofGraphCreate(&graph, 0));
  for (int j = 0; j < n; ++j) {
    chain[j] = j;
    // Tails of 10, 30 and 50 us make the chains of one launch finish at different times.
    spin[j] = static_cast<long long>(SpinTicksPerUs() * (10 + 20 * (j % 3)));
    head_args[j] = {&count, &chain[j], &num_chains, &errors};
    tail_args[j] = {&count, &chain[j], &spin[j]};
    const zofGraphNode_t head =
        AddKernel(graph, nullptr, 0, reinterpret_cast<void*>(ChainHead), head_args[j].data());
    AddKernel(graph, &head, 1, reinterpret_cast<void*>(ChainTail), tail_args[j].data());
  }
  ZOF_CHECK(zofGraphInstantiate(&exec[0], graph, nullptr, nullptr, 0));
  ZOF_CHECK(zofGraphInstantiate(&exec[1], graph, nullptr, nullptr, 0));
}

int Chains::DeviceErrors() const {
  int device_errors = 0;
  ZOF_CHECK(zofMemcpy(&device_errors, errors, sizeof(int), zofMemcpyDeviceToHost));
  return device_errors;
}

void Chains::Destroy() {
  ZOF_CHECK(zofGraphExecDestroy(exec[0]));
  ZOF_CHECK(zofGraphExecDestroy(exec[1]));
  ZOF_CHECK(zofGraphDestroy(graph));
  ZOF_CHECK(zofFree(errors));
  ZOF_CHECK(zofHostFree(count));
}

// One host check between two launches; only CheckCounts writes `failures` once it is queued.
struct HostCheck {
  volatile int* count;
  int num_chains;
  int expected;
  int failures;
};

// Runs in stream order after launch `expected`: every chain must have completed exactly it.
void CheckCounts(void* p) {
  HostCheck* check = static_cast<HostCheck*>(p);
  for (int i = 0; i < check->num_chains; ++i) {
    if (check->count[i] != check->expected) ++check->failures;
  }
}

// What the host node of the copy-edge graph checks, and what it found.
struct CopyCheck {
  const int* out;
  int elems;
  int expected;
  int failures;
};

// Runs after both copies: the first half must hold the first kernel's values, the second half
// the second kernel's.
void CheckCopies(void* p) {
  CopyCheck* c = static_cast<CopyCheck*>(p);
  const int* out = c->out;
  const int elems = c->elems;
  const int expected = c->expected;
  for (int i = 0; i < elems; ++i) {
    if (out[i] != expected + i) ++c->failures;
    if (out[elems + i] != expected + 1000 + i) ++c->failures;
  }
}

// Launches the two executable graphs of `num_chains` chains alternately, with a host check after
// every third launch and few host waits, verifies the counts, and returns the dump's segments.
std::map<int, Segment> RunChains(int num_chains, int launches) {
  Chains chains(num_chains);
  DotFile dot;
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking));
  std::vector<HostCheck> checks(launches / 3 + 1);
  {
    // Queued host checks point into `checks`: drain the stream before it goes, on every exit.
    const DrainOnExit drain({&stream, 1});
    for (int k = 1; k <= launches; ++k) {
      ZOF_CHECK(zofGraphLaunch(chains.exec[k & 1], stream));
      if (k == 1) {
        ZOF_CHECK(zofStreamSynchronize(stream));
        continue;
      }
      if (k % 3 == 0) {
        checks[k / 3] = {chains.count, num_chains, k, 0};
        ZOF_CHECK(zofLaunchHostFunc(stream, CheckCounts, &checks[k / 3]));
      }
      if (k % 100 == 0) ZOF_CHECK(zofStreamSynchronize(stream));
    }
    ZOF_CHECK(zofStreamSynchronize(stream));
  }
  const std::map<int, Segment> segments = ParseSegments(dot.path);
  int host_failures = 0;
  for (const HostCheck& check : checks) host_failures += check.failures;
  const int device_errors = chains.DeviceErrors();
  INFO("device check errors " << device_errors << ", host check failures " << host_failures);
  REQUIRE(device_errors == 0);
  REQUIRE(host_failures == 0);
  for (int j = 0; j < num_chains; ++j) {
    REQUIRE(chains.count[j] == launches);
  }
  ZOF_CHECK(zofStreamDestroy(stream));
  chains.Destroy();
  return segments;
}

}  // namespace

TEST_CASE("Unit_zofGraph_FastLaunch_BackToBackChains", "[graph][fast_launch][level_2]") {
  const std::map<int, Segment> segments = RunChains(3, 2000);
  INFO("segments in the dot file: " << segments.size());
  REQUIRE(Streams(segments).size() > 1);
}

TEST_CASE("Unit_zofGraph_FastLaunch_SharedSideStream", "[graph][fast_launch][level_2]") {
  const std::map<int, Segment> segments = RunChains(8, isQuickLevel() ? 100 : 1000);
  std::map<int, int> level0_per_stream;
  for (const auto& entry : segments) {
    if (entry.second.level == 0) ++level0_per_stream[entry.second.stream];
  }
  // Stream 0 is the launch stream; only a side stream counts as shared.
  bool shared_side_stream = false;
  for (const auto& [stream, count] : level0_per_stream) {
    if (stream != 0 && count >= 2) shared_side_stream = true;
  }
  INFO("segments in the dot file: " << segments.size());
  REQUIRE(shared_side_stream);
}

TEST_CASE("Unit_zofGraph_FastLaunch_ConcurrentLaunchers", "[graph][fast_launch][level_2]") {
  constexpr int kThreads = 4;
  constexpr int kChains = 3;
  constexpr int kFirstLaunches = 2;
  const int launches = isQuickLevel() ? 100 : 1000;
  DotFile dot;

  std::vector<std::unique_ptr<Chains>> chains(kThreads);
  std::vector<zofStream_t> streams(kThreads, nullptr);
  std::vector<std::vector<HostCheck>> checks(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    chains[t] = std::make_unique<Chains>(kChains);
    ZOF_CHECK(zofStreamCreateWithFlags(&streams[t], zofStreamNonBlocking));
    checks[t].resize(launches / 3 + 1);
  }

  std::map<int, Segment> segments;
  for (int t = 0; t < kThreads; ++t) {
    for (int e = 0; e < kFirstLaunches; ++e) {
      ZOF_CHECK(zofGraphLaunch(chains[t]->exec[e], streams[t]));
      ZOF_CHECK(zofStreamSynchronize(streams[t]));
      if (t == 0 && e == 0) segments = ParseSegments(dot.path);
    }
  }

  auto launcher = [&launches, &chains, &streams, &checks](int t) {
    for (int k = kFirstLaunches + 1; k <= launches; ++k) {
      ZOF_CHECK_THREAD(zofGraphLaunch(chains[t]->exec[k & 1], streams[t]));
      if (k % 3 == 0) {
        checks[t][k / 3] = {chains[t]->count, kChains, k, 0};
        ZOF_CHECK_THREAD(zofLaunchHostFunc(streams[t], CheckCounts, &checks[t][k / 3]));
      }
      if (k % 100 == 0) ZOF_CHECK_THREAD(zofStreamSynchronize(streams[t]));
    }
    ZOF_CHECK_THREAD(zofStreamSynchronize(streams[t]));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(launcher, t);
  for (std::thread& thread : threads) thread.join();
  // A worker that stopped early may have left launches and host checks queued; they write the
  // records and counters read below, and must be done before any of it is read or released.
  DrainStreams(streams);
  ZOF_CHECK_THREAD_FINALIZE();

  for (int t = 0; t < kThreads; ++t) {
    int host_failures = 0;
    for (const HostCheck& check : checks[t]) host_failures += check.failures;
    const int device_errors = chains[t]->DeviceErrors();
    int short_counts = 0;
    for (int i = 0; i < kChains; ++i) {
      if (chains[t]->count[i] != launches) ++short_counts;
    }
    INFO("thread " << t << ": device check errors " << device_errors
                   << ", host check failures " << host_failures
                   << ", chains short of the launches " << short_counts);
    CHECK(device_errors == 0);
    CHECK(host_failures == 0);
    CHECK(short_counts == 0);
  }
  INFO("segments in the dot file: " << segments.size());
  REQUIRE(Streams(segments).size() > 1);

  for (int t = 0; t < kThreads; ++t) {
    ZOF_CHECK(zofStreamDestroy(streams[t]));
    chains[t]->Destroy();
  }
}

TEST_CASE("Unit_zofGraph_FastLaunch_EmptyNodeJoin", "[graph][fast_launch][level_2]") {
  const int num_roots = GENERATE(2, 3, 4, 5, 6);
  const int kLaunches = 600;

  int* count = nullptr;
  int* errors = nullptr;
  ZOF_CHECK(zofMalloc(&count, 8 * sizeof(int)));
  ZOF_CHECK(zofMemset(count, 0, 8 * sizeof(int)));
  ZOF_CHECK(zofMalloc(&errors, sizeof(int)));
  ZOF_CHECK(zofMemset(errors, 0, sizeof(int)));
  zofGraph_t graph = nullptr;
  ZOF_CHECK(zofGraphCreate(&graph, 0));

  std::vector<int> root(num_roots);
  std::vector<long long> spin(num_roots);
  std::vector<std::array<void*, 3>> root_args(num_roots);
  std::vector<zofGraphNode_t> roots(num_roots);
  for (int j = 0; j < num_roots; ++j) {
    root[j] = j;
    spin[j] = static_cast<long long>(SpinTicksPerUs() * (10 + 8 * j));
    root_args[j] = {&count, &root[j], &spin[j]};
    roots[j] = AddKernel(graph, nullptr, 0, reinterpret_cast<void*>(JoinRoot),
                         root_args[j].data());
  }
  zofGraphNode_t join = nullptr;
  ZOF_CHECK(zofGraphAddEmptyNode(&join, graph, roots.data(), roots.size()));
  int n = num_roots;
  void* check_args[] = {&count, &n, &errors};
  const zofGraphNode_t check =
      AddKernel(graph, &join, 1, reinterpret_cast<void*>(JoinCheck), check_args);

  zofGraphExec_t exec = nullptr;
  ZOF_CHECK(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0));
  DotFile dot;
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));

  // The checker is switched off and on every ten launches; while it is off the host checks the
  // roots and the checker's counter, then sets that counter itself, as the checker would have.
  // The counter must still hold what the previous launch left there (k - 1): a disabled checker
  // that ran anyway would have moved it on.
  bool checker_on = true;
  int checker_launches = 0;
  std::vector<int> h;
  for (int k = 1; k <= kLaunches; ++k) {
    if (k > 1 && k % 10 == 1) {
      checker_on = !checker_on;
      ZOF_CHECK(zofGraphNodeSetEnabled(exec, check, checker_on ? 1 : 0));
      if (!checker_on) ZOF_CHECK(zofStreamSynchronize(stream));
    }
    ZOF_CHECK(zofGraphLaunch(exec, stream));
    if (checker_on) {
      ++checker_launches;
      continue;
    }
    ZOF_CHECK(zofStreamSynchronize(stream));
    h.assign(num_roots + 1, 0);
    ZOF_CHECK(zofMemcpy(h.data(), count, (num_roots + 1) * sizeof(int), zofMemcpyDeviceToHost));
    for (int j = 0; j < num_roots; ++j) {
      REQUIRE(h[j] == k);
    }
    INFO("launch " << k << " with the checker switched off");
    REQUIRE(h[num_roots] == k - 1);
    int ahead = k;
    ZOF_CHECK(zofMemcpy(count + num_roots, &ahead, sizeof(int), zofMemcpyHostToDevice));
  }

  ZOF_CHECK(zofStreamSynchronize(stream));
  const std::map<int, Segment> segments = ParseSegments(dot.path);
  int device_errors = 0;
  h.assign(num_roots + 1, 0);
  ZOF_CHECK(zofMemcpy(&device_errors, errors, sizeof(int), zofMemcpyDeviceToHost));
  ZOF_CHECK(zofMemcpy(h.data(), count, (num_roots + 1) * sizeof(int), zofMemcpyDeviceToHost));
  INFO("roots " << num_roots << ", checker launches " << checker_launches
                << ", device check errors " << device_errors);
  REQUIRE(device_errors == 0);
  for (int j = 0; j < num_roots; ++j) {
    REQUIRE(h[j] == kLaunches);
  }
  REQUIRE(Streams(segments).size() > 1);

  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofGraphExecDestroy(exec));
  ZOF_CHECK(zofGraphDestroy(graph));
  ZOF_CHECK(zofFree(errors));
  ZOF_CHECK(zofFree(count));
}

TEST_CASE("Unit_zofGraph_FastLaunch_UncapturedEdgeCollapse", "[graph][fast_launch][level_2]") {
  constexpr int kElems = 64;
  constexpr int kLaunches = 200;

  int* d_a = nullptr;
  int* d_b = nullptr;
  int* h_out = nullptr;
  ZOF_CHECK(zofMalloc(&d_a, kElems * sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_b, kElems * sizeof(int)));
  ZOF_CHECK(zofHostMalloc(&h_out, 2 * kElems * sizeof(int)));
  zofGraph_t graph = nullptr;
  ZOF_CHECK(zofGraphCreate(&graph, 0));

  int value_a = 0;
  int value_b = 0;
  // The slow first kernel catches a copy that does not wait for it.
  long long spin_a = static_cast<long long>(30 * SpinTicksPerUs());
  long long spin_b = static_cast<long long>(2 * SpinTicksPerUs());
  void* args_a[] = {&d_a, &value_a, &spin_a};
  void* args_b[] = {&d_b, &value_b, &spin_b};
  const zofGraphNode_t fill_a =
      AddKernel(graph, nullptr, 0, reinterpret_cast<void*>(FillValue), args_a);
  const zofGraphNode_t fill_b =
      AddKernel(graph, nullptr, 0, reinterpret_cast<void*>(FillValue), args_b);
  zofGraphNode_t copy_a = nullptr;
  ZOF_CHECK(zofGraphAddMemcpyNode1D(&copy_a, graph, &fill_a, 1, h_out, d_a, kElems * sizeof(int),
                                    zofMemcpyDeviceToHost));
  const zofGraphNode_t both[] = {fill_a, fill_b};
  zofGraphNode_t copy_b = nullptr;
  ZOF_CHECK(zofGraphAddMemcpyNode1D(&copy_b, graph, both, 2, h_out + kElems, d_b,
                                    kElems * sizeof(int), zofMemcpyDeviceToHost));
  CopyCheck host_check{h_out, kElems, 0, 0};
  zofHostNodeParams host_params{CheckCopies, &host_check};
  const zofGraphNode_t copies[] = {copy_a, copy_b};
  zofGraphNode_t host = nullptr;
  ZOF_CHECK(zofGraphAddHostNode(&host, graph, copies, 2, &host_params));

  DotFile dot;
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));
  zofGraphExec_t exec = nullptr;
  ZOF_CHECK(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0));

  int copy_failures = 0;
  {
    // A launch left pending by a failed check still runs the host node on `host_check`.
    const DrainOnExit drain({&stream, 1});
    for (int k = 1; k <= kLaunches; ++k) {
      value_a = 10 * k;
      value_b = 10 * k + 1000;
      zofKernelNodeParams params{};
      params.func = reinterpret_cast<void*>(FillValue);
      params.gridDim = dim3(1, 1, 1);
      params.blockDim = dim3(kElems, 1, 1);
      params.kernelParams = args_a;
      ZOF_CHECK(zofGraphExecKernelNodeSetParams(exec, fill_a, &params));
      params.kernelParams = args_b;
      ZOF_CHECK(zofGraphExecKernelNodeSetParams(exec, fill_b, &params));
      host_check.expected = value_a;
      ZOF_CHECK(zofGraphLaunch(exec, stream));
      ZOF_CHECK(zofStreamSynchronize(stream));
      for (int i = 0; i < kElems; ++i) {
        if (h_out[i] != value_a + i) ++copy_failures;
        if (h_out[kElems + i] != value_b + i) ++copy_failures;
      }
    }
  }

  const std::map<int, Segment> segments = ParseSegments(dot.path);
  INFO("copy failures " << copy_failures << ", host node failures " << host_check.failures
                        << ", segments in the dot file " << segments.size());
  REQUIRE(copy_failures == 0);
  REQUIRE(host_check.failures == 0);
  REQUIRE(!segments.empty());
  REQUIRE(Streams(segments).size() == 1);

  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofGraphExecDestroy(exec));
  ZOF_CHECK(zofGraphDestroy(graph));
  ZOF_CHECK(zofFree(d_a));
  ZOF_CHECK(zofFree(d_b));
  ZOF_CHECK(zofHostFree(h_out));
}

TEST_CASE("Unit_zofGraph_FastLaunch_ChildGraphEdges", "[graph][fast_launch][level_2]") {
  enum Child { kKernels = 0, kMemcpy = 1, kHost = 2 };
  const Child kind = GENERATE(kKernels, kMemcpy, kHost);
  const int kLaunches = 200;

  int* d_vals = nullptr;
  int* d_sum = nullptr;
  int* h_copy = nullptr;
  ZOF_CHECK(zofMalloc(&d_vals, 8 * sizeof(int)));
  ZOF_CHECK(zofMalloc(&d_sum, sizeof(int)));
  ZOF_CHECK(zofHostMalloc(&h_copy, 8 * sizeof(int)));
  // Host node callbacks of one stream run one after another; the test reads the count only
  // after the stream is synchronised.
  static int host_calls;
  host_calls = 0;

  int index[6] = {};
  int value[6] = {};
  long long spin[6] = {};
  std::vector<std::vector<void*>> args(6);
  // A SetValue node that writes 10 + i into slot i after 10 us.
  auto value_kernel = [&index, &value, &spin, &args, &d_vals](
                          zofGraph_t graph, const zofGraphNode_t* deps, size_t num_deps, int i) {
    index[i] = i;
    value[i] = 10 + i;
    spin[i] = static_cast<long long>(SpinTicksPerUs() * 10);
    args[i] = {&d_vals, &index[i], &value[i], &spin[i]};
    return AddKernel(graph, deps, num_deps, reinterpret_cast<void*>(SetValue), args[i].data());
  };

  zofGraph_t child = nullptr;
  ZOF_CHECK(zofGraphCreate(&child, 0));
  const zofGraphNode_t c0 = value_kernel(child, nullptr, 0, 4);
  int expected = 0;
  if (kind == kKernels) {
    value_kernel(child, &c0, 1, 5);
    expected = 62;
  } else if (kind == kMemcpy) {
    zofGraphNode_t copy = nullptr;
    ZOF_CHECK(zofGraphAddMemcpyNode1D(&copy, child, &c0, 1, h_copy, d_vals, 8 * sizeof(int),
                                      zofMemcpyDeviceToHost));
    expected = 47;
  } else {
    zofHostNodeParams host_params{};
    host_params.fn = [](void*) { ++host_calls; };
    zofGraphNode_t host = nullptr;
    ZOF_CHECK(zofGraphAddHostNode(&host, child, &c0, 1, &host_params));
    expected = 47;
  }

  zofGraph_t graph = nullptr;
  ZOF_CHECK(zofGraphCreate(&graph, 0));
  const zofGraphNode_t k0 = value_kernel(graph, nullptr, 0, 0);
  const zofGraphNode_t k1 = value_kernel(graph, &k0, 1, 1);
  const zofGraphNode_t k2 = value_kernel(graph, &k1, 1, 2);
  zofGraphNode_t child_node = nullptr;
  ZOF_CHECK(zofGraphAddChildGraphNode(&child_node, graph, &k0, 1, child));
  const zofGraphNode_t joined[] = {k2, child_node};
  int num_vals = 6;
  void* sum_args[] = {&d_vals, &num_vals, &d_sum};
  AddKernel(graph, joined, 2, reinterpret_cast<void*>(SumValues), sum_args);

  zofGraphExec_t exec = nullptr;
  ZOF_CHECK(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0));
  DotFile dot;
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));

  int failures = 0;
  for (int k = 1; k <= kLaunches; ++k) {
    ZOF_CHECK(zofMemsetAsync(d_vals, 0, 8 * sizeof(int), stream));
    ZOF_CHECK(zofMemsetAsync(d_sum, 0, sizeof(int), stream));
    std::fill(h_copy, h_copy + 8, 0);
    ZOF_CHECK(zofGraphLaunch(exec, stream));
    if (k % 10 == 0) {
      for (int again = 0; again < 9; ++again) {
        ZOF_CHECK(zofGraphLaunch(exec, stream));
      }
    }
    ZOF_CHECK(zofStreamSynchronize(stream));
    int sum = 0;
    ZOF_CHECK(zofMemcpy(&sum, d_sum, sizeof(int), zofMemcpyDeviceToHost));
    if (sum != expected) ++failures;
    if (kind == kMemcpy && h_copy[4] != 14) ++failures;
  }

  const std::map<int, Segment> segments = ParseSegments(dot.path);
  INFO("child " << static_cast<int>(kind) << ", failures " << failures << ", host node calls "
                << host_calls << ", segments in the dot file " << segments.size());
  REQUIRE(failures == 0);
  if (kind == kHost) {
    REQUIRE(host_calls == kLaunches + 9 * (kLaunches / 10));
  }
  REQUIRE(Streams(segments).size() > 1);

  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofGraphExecDestroy(exec));
  ZOF_CHECK(zofGraphDestroy(graph));
  ZOF_CHECK(zofGraphDestroy(child));
  ZOF_CHECK(zofFree(d_vals));
  ZOF_CHECK(zofFree(d_sum));
  ZOF_CHECK(zofHostFree(h_copy));
}

ZOF_REGISTER_KERNELS(ChainHead, ChainTail, JoinRoot, JoinCheck, FillValue, SetValue, SumValues);
