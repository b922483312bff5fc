// Cost of launching a small graph (3 chains of 2 empty kernels) against launching one empty
// kernel, both measured in this run: per launch with a synchronisation after each, and per
// launch when launches go back to back. Prints figures and ratios; not a test.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench_support.h"
#include "zof/zof_runtime.h"

namespace {

using bench::Check;
using bench::Median;
using bench::Percentile;

__global__ void Empty() {}

ZOF_REGISTER_KERNELS(Empty);

constexpr unsigned kBlock = 64;
constexpr int kLaunches = 10000;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

// Microseconds per launch over `kLaunches` launches, after a tenth as many untimed ones: idle
// cores take a while to come up to speed. With a synchronisation after each launch, the time of
// each timed launch is added to `latencies`: the mean hides how rare slow launches are.
double MicrosecondsPerLaunch(const std::function<void()>& launch, zofStream_t stream,
                             bool synchronizeEach, std::vector<double>* latencies) {
  const auto launchAll = [&](int launches, bool timed) {
    for (int i = 0; i < launches; ++i) {
      const auto start = Clock::now();
      launch();
      if (!synchronizeEach) continue;
      Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
      if (timed)
        latencies->push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
  };
  launchAll(kLaunches / 10, false);
  const auto start = Clock::now();
  launchAll(kLaunches, true);
  const std::chrono::duration<double, std::micro> elapsed = Clock::now() - start;
  return elapsed.count() / kLaunches;
}

struct Round {
  double kernelRoundTrip;
  double kernelBackToBack;
  double graphRoundTrip;
  double graphBackToBack;
};

void PrintRatio(const char* what, const std::vector<Round>& rounds, double (*ratio)(const Round&),
                const char* goal) {
  std::vector<double> values;
  for (const Round& round : rounds) values.push_back(ratio(round));
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("  %-48s %8.2f  (rounds %.2f to %.2f%s)\n", what, Median(values), *low, *high,
              goal);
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

  // The four figures are measured in rounds, one of each per round, and every ratio is taken
  // within a round: how far apart the cores are, and what else runs, changes over time on a
  // shared or virtual machine.
  std::vector<Round> rounds;
  std::vector<double> kernelLatencies;
  std::vector<double> graphLatencies;
  for (int r = 0; r < kRounds; ++r) {
    Round round;
    round.kernelRoundTrip = MicrosecondsPerLaunch(launchKernel, stream, true, &kernelLatencies);
    round.kernelBackToBack = MicrosecondsPerLaunch(launchKernel, stream, false, nullptr);
    round.graphRoundTrip = MicrosecondsPerLaunch(launchGraph, stream, true, &graphLatencies);
    round.graphBackToBack = MicrosecondsPerLaunch(launchGraph, stream, false, nullptr);
    rounds.push_back(round);
  }
  const auto best = [&](double Round::*figure) {
    double value = rounds.front().*figure;
    for (const Round& round : rounds) value = std::min(value, round.*figure);
    return value;
  };

  std::printf("On %d usable cores, %d rounds (best of the rounds):\n", UsableCores(), kRounds);
  std::printf("  %-48s %8.2f us\n", "empty kernel (1 block of 64), launch + sync",
              best(&Round::kernelRoundTrip));
  std::printf("  %-48s %8.2f us\n", "empty kernel, back-to-back launches",
              best(&Round::kernelBackToBack));
  std::printf("  %-48s %8.2f us\n", "3-chain graph (6 empty kernels), launch + sync",
              best(&Round::graphRoundTrip));
  std::printf("  %-48s %8.2f us\n", "3-chain graph, back-to-back launches",
              best(&Round::graphBackToBack));
  std::printf("Single launches + sync, over every round (median / 99th percentile):\n");
  std::printf("  %-48s %8.2f / %.2f us\n", "empty kernel", Percentile(kernelLatencies, 0.5),
              Percentile(kernelLatencies, 0.99));
  std::printf("  %-48s %8.2f / %.2f us\n", "3-chain graph", Percentile(graphLatencies, 0.5),
              Percentile(graphLatencies, 0.99));
  std::printf("Ratios (median of the rounds, each taken within one round):\n");
  PrintRatio(
      "graph launch + sync / empty kernel launch + sync", rounds,
      [](const Round& round) { return round.graphRoundTrip / round.kernelRoundTrip; },
      "; goal: at most 3");
  PrintRatio(
      "graph back-to-back / empty kernel back-to-back", rounds,
      [](const Round& round) { return round.graphBackToBack / round.kernelBackToBack; }, "");

  Check(zofGraphExecDestroy(exec), "zofGraphExecDestroy");
  Check(zofStreamDestroy(stream), "zofStreamDestroy");
  return 0;
}
