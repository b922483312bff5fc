// The packet trace (ZOF_CPU_PACKET_TRACE): one line per packet handed to a device queue, in the
// order of hand-over, with the fence scopes of each; nothing without the setting. Each case runs
// in a child with its own settings and its standard error captured.
#include <unistd.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "zof/zof_runtime.h"

using zof::test::Environment;

namespace {

__global__ void Touch(int* p) { *p = 1; }

constexpr size_t kBytes = 256;

struct Traced {
  int status = -1;
  std::vector<std::string> lines;  // of standard error
};

// Runs `body` in a child with the given settings and collects what it wrote to standard error.
Traced TraceOf(const Environment& environment, const std::function<int()>& body) {
  int pipeFds[2];
  REQUIRE(pipe(pipeFds) == 0);
  pid_t child = zof::test::StartChild(environment, [&] {
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return body();
  });
  close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(pipeFds[0]);
  Traced traced;
  traced.status = zof::test::WaitChild(child);
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) traced.lines.push_back(line);
  return traced;
}

const Environment kTraceOn = {{"ZOF_CPU_PACKET_TRACE", "1"},
                               {"ZOF_CPU_DEVICES", "vesk411,vesk411"}};

#define OK(call) \
  if ((call) != zofSuccess) return __LINE__

// Streams, copies between every kind of memory, sets, host functions, events, a second device and
// the null stream's ordering; returns the failing line, or 0.
int SubmitEveryKindOfWork() {
  int* device = nullptr;
  void* coherent = nullptr;
  void* nonCoherent = nullptr;
  std::vector<char> pageable(kBytes);
  zofStream_t blocking = nullptr, nonBlocking = nullptr, other = nullptr;
  zofEvent_t event = nullptr;
  OK(zofMalloc(&device, kBytes));
  OK(zofHostMalloc(&coherent, kBytes, zofHostMallocCoherent));
  OK(zofHostMalloc(&nonCoherent, kBytes, zofHostMallocNonCoherent));
  OK(zofStreamCreate(&blocking));
  OK(zofStreamCreateWithFlags(&nonBlocking, zofStreamNonBlocking));
  OK(zofEventCreate(&event));

  zofLaunchKernelGGL(Touch, dim3(1), dim3(1), 0, blocking, device);
  OK(zofMemcpyAsync(device, nonCoherent, kBytes, zofMemcpyHostToDevice, blocking));
  OK(zofMemcpyAsync(nonCoherent, device, kBytes, zofMemcpyDeviceToHost, blocking));
  OK(zofMemcpyAsync(device, coherent, kBytes, zofMemcpyHostToDevice, blocking));
  OK(zofMemsetAsync(nonCoherent, 0, kBytes, blocking));
  OK(zofLaunchHostFunc(blocking, [](void*) {}, nullptr));
  OK(zofEventRecord(event, blocking));
  OK(zofStreamWaitEvent(nonBlocking, event, 0));
  OK(zofStreamSynchronize(nonBlocking));

  OK(zofSetDevice(1));
  OK(zofStreamCreate(&other));
  zofLaunchKernelGGL(Touch, dim3(1), dim3(1), 0, other, device);
  OK(zofStreamSynchronize(other));
  OK(zofSetDevice(0));

  // Null-stream work waits for the blocking stream's held work: a barrier goes first.
  std::atomic<bool> open{false};
  OK(zofLaunchHostFunc(blocking, [](void* flag) {
    while (!static_cast<std::atomic<bool>*>(flag)->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, &open));
  zofLaunchKernelGGL(Touch, dim3(1), dim3(1), 0, nullptr, device);
  open = true;
  OK(zofDeviceSynchronize());
  OK(zofMemcpy(pageable.data(), device, kBytes, zofMemcpyDeviceToHost));
  return zofGetLastError() == zofSuccess ? 0 : __LINE__;
}

// A kernel node and a copy node from non-coherent memory after it, launched twice: the second
// time with the copy switched off.
int LaunchGraphTwice() {
  int* device = nullptr;
  void* nonCoherent = nullptr;
  zofStream_t stream = nullptr;
  zofGraph_t graph = nullptr;
  zofGraphExec_t exec = nullptr;
  zofGraphNode_t kernel = nullptr, copy = nullptr;
  OK(zofMalloc(&device, kBytes));
  OK(zofHostMalloc(&nonCoherent, kBytes, zofHostMallocNonCoherent));
  OK(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking));
  OK(zofGraphCreate(&graph, 0));
  void* args[] = {&device};
  zofKernelNodeParams params{};
  params.func = reinterpret_cast<void*>(Touch);
  params.gridDim = dim3(1);
  params.blockDim = dim3(1);
  params.kernelParams = args;
  OK(zofGraphAddKernelNode(&kernel, graph, nullptr, 0, &params));
  OK(zofGraphAddMemcpyNode1D(&copy, graph, &kernel, 1, device, nonCoherent, kBytes,
                             zofMemcpyHostToDevice));
  OK(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0));
  OK(zofGraphLaunch(exec, stream));
  OK(zofStreamSynchronize(stream));
  OK(zofGraphNodeSetEnabled(exec, copy, 0));
  OK(zofGraphLaunch(exec, stream));
  OK(zofStreamSynchronize(stream));
  return 0;
}

// A memset fans out to two and joins again: the join waits for a segment on another stream.
int LaunchForkJoin() {
  char* device = nullptr;
  zofStream_t stream = nullptr;
  zofGraph_t graph = nullptr;
  zofGraphExec_t exec = nullptr;
  OK(zofMalloc(&device, 4));
  OK(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking));
  OK(zofGraphCreate(&graph, 0));
  zofMemsetParams set{};
  set.elementSize = 1;
  set.width = 1;
  set.height = 1;
  zofGraphNode_t nodes[4];
  for (int i = 0; i < 4; ++i) {
    set.dst = device + i;
    const zofGraphNode_t* dependencies = i == 0 ? nullptr : i < 3 ? &nodes[0] : &nodes[1];
    size_t count = i == 0 ? 0 : i < 3 ? 1 : 2;
    OK(zofGraphAddMemsetNode(&nodes[i], graph, dependencies, count, &set));
  }
  OK(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0));
  OK(zofGraphLaunch(exec, stream));
  OK(zofStreamSynchronize(stream));
  return 0;
}

std::string Line(const char* kind, int device, int queue, const char* acquire,
                 const char* release) {
  return std::string("zof packet: ") + kind + " device=" + std::to_string(device) +
         " queue=" + std::to_string(queue) + " acquire=" + acquire + " release=" + release;
}

}  // namespace

ZOF_REGISTER_KERNELS(Touch);

TEST_CASE("Each packet is traced as it is handed over, with its fence scopes") {
  const Traced traced = TraceOf(kTraceOn, SubmitEveryKindOfWork);
  CHECK(traced.status == 0);
  // The null stream is queue 0 of its device; other streams take the next queues in turn.
  const std::vector<std::string> expected = {
      Line("kernel", 0, 1, "agent", "agent"),
      Line("copy", 0, 1, "system", "agent"),  // reads non-coherent host memory
      Line("copy", 0, 1, "agent", "system"),  // writes it
      Line("copy", 0, 1, "agent", "agent"),
      Line("memset", 0, 1, "agent", "system"),
      Line("host", 0, 1, "none", "system"),
      Line("marker", 0, 1, "none", "system"),
      Line("barrier", 0, 2, "none", "none"),
      Line("kernel", 1, 1, "agent", "agent"),
      Line("host", 0, 1, "none", "system"),
      Line("barrier", 0, 0, "none", "none"),
      Line("kernel", 0, 0, "agent", "agent"),
      Line("copy", 0, 0, "agent", "agent"),
  };
  CHECK(traced.lines == expected);
}

TEST_CASE("A graph launch hands its nodes' packets to the graph streams' queues") {
  const Traced twice = TraceOf(kTraceOn, LaunchGraphTwice);
  CHECK(twice.status == 0);
  // The kernel-to-copy edge keeps the graph on the first graph stream, the stream after the
  // launching one; a disabled node hands nothing over.
  const std::vector<std::string> expected = {
      Line("graph", 0, 1, "none", "none"),
      Line("kernel", 0, 2, "agent", "agent"),
      Line("copy", 0, 2, "system", "agent"),
      Line("graph", 0, 1, "none", "none"),
      Line("kernel", 0, 2, "agent", "agent"),
  };
  CHECK(twice.lines == expected);

  const Traced forkJoin = TraceOf(kTraceOn, LaunchForkJoin);
  CHECK(forkJoin.status == 0);
  CAPTURE(forkJoin.lines);
  REQUIRE(forkJoin.lines.size() == 7);
  CHECK(forkJoin.lines[0] == Line("graph", 0, 1, "none", "none"));
  int memsets = 0, barriers = 0;
  for (size_t i = 1; i < forkJoin.lines.size(); ++i) {
    const std::string& line = forkJoin.lines[i];
    memsets += line.starts_with("zof packet: memset ");
    if (line.starts_with("zof packet: barrier ")) {
      ++barriers;
      // Right before the memset that waits: the second branch's and the join's.
      REQUIRE(i + 1 < forkJoin.lines.size());
      const std::string queue = line.substr(line.find(" queue="), 9);
      CHECK(forkJoin.lines[i + 1].starts_with("zof packet: memset "));
      CHECK(forkJoin.lines[i + 1].find(queue) != std::string::npos);
    }
  }
  CHECK(memsets == 4);
  CHECK(barriers == 2);
}

TEST_CASE("Without the setting nothing is traced") {
  for (const char* value : {"", "0"}) {
    CAPTURE(value);
    Environment environment = {{"ZOF_CPU_PACKET_TRACE", value}};
    const Traced traced = TraceOf(environment, [] {
      int status = SubmitEveryKindOfWork();
      return status != 0 ? status : LaunchGraphTwice();
    });
    CHECK(traced.status == 0);
    CHECK(traced.lines.empty());
  }
}
