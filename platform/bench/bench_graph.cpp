// Cost of launching a small graph (3 chains of 2 empty kernels) against launching one empty
// kernel, both measured in this run: per launch with a synchronisation after each, and per
// launch when launches go back to back. Prints figures and ratios; not a test.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "zof/zof_runtime.h"

namespace {

__global__ void Empty() {}

ZOF_REGISTER_KERNELS(Empty);

constexpr unsigned kBlock = 64;
constexpr int kLaunches = 2000;
constexpr int kRepetitions = 5;

void Check(zofError_t error, const char* what) {
  if (error == zofSuccess) return;
  std::fprintf(stderr, "%s failed: %s\n", what, zofGetErrorString(error));
  std::exit(1);
}

// Microseconds per launch, the best of several repetitions of `kLaunches` launches.
double MicrosecondsPerLaunch(const std::function<void()>& launch, zofStream_t stream,
                             bool synchronizeEach) {
  double best = 1e300;
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLaunches; ++i) {
      launch();
      if (synchronizeEach) Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
    }
    Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
    const std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / kLaunches);
  }
  return best;
}

int UsableCores() {
  cpu_set_t cores;
  return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
}

zofGraphExec_t ThreeChains() {
  zofGraph_t graph = nullptr;
  Check(zofGraphCreate(&graph, 0), "zofGraphCreate");
  zofKernelNodeParams params{};
  params.func = reinterpret_cast<void*>(Empty);
  params.gridDim = dim3(1);
  params.blockDim = dim3(kBlock);
  for (int chain = 0; chain < 3; ++chain) {
    zofGraphNode_t head = nullptr;
    zofGraphNode_t tail = nullptr;
    Check(zofGraphAddKernelNode(&head, graph, nullptr, 0, &params), "zofGraphAddKernelNode");
    Check(zofGraphAddKernelNode(&tail, graph, &head, 1, &params), "zofGraphAddKernelNode");
  }
  zofGraphExec_t exec = nullptr;
  Check(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0), "zofGraphInstantiate");
  Check(zofGraphDestroy(graph), "zofGraphDestroy");
  return exec;
}

}  // namespace

int main() {
  zofStream_t stream = nullptr;
  Check(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking), "zofStreamCreateWithFlags");
  zofGraphExec_t exec = ThreeChains();
  const auto launchKernel = [&] {
    zofLaunchKernelGGL(Empty, dim3(1), dim3(kBlock), 0, stream);
    Check(zofGetLastError(), "zofLaunchKernelGGL");
  };
  const auto launchGraph = [&] { Check(zofGraphLaunch(exec, stream), "zofGraphLaunch"); };

  const double kernelRoundTrip = MicrosecondsPerLaunch(launchKernel, stream, true);
  const double kernelBackToBack = MicrosecondsPerLaunch(launchKernel, stream, false);
  const double graphRoundTrip = MicrosecondsPerLaunch(launchGraph, stream, true);
  const double graphBackToBack = MicrosecondsPerLaunch(launchGraph, stream, false);

  std::printf("On %d usable cores:\n", UsableCores());
  std::printf("  %-48s %8.2f us\n", "empty kernel (1 block of 64), launch + sync", kernelRoundTrip);
  std::printf("  %-48s %8.2f us\n", "empty kernel, back-to-back launches", kernelBackToBack);
  std::printf("  %-48s %8.2f us\n", "3-chain graph (6 empty kernels), launch + sync",
              graphRoundTrip);
  std::printf("  %-48s %8.2f us\n", "3-chain graph, back-to-back launches", graphBackToBack);
  std::printf("Ratios:\n");
  std::printf("  %-48s %8.2f  (goal: at most 3)\n",
              "graph launch + sync / empty kernel launch + sync", graphRoundTrip / kernelRoundTrip);
  std::printf("  %-48s %8.2f\n", "graph back-to-back / empty kernel back-to-back",
              graphBackToBack / kernelBackToBack);

  Check(zofGraphExecDestroy(exec), "zofGraphExecDestroy");
  Check(zofStreamDestroy(stream), "zofStreamDestroy");
  return 0;
}
