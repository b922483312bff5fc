// Cost of kernel launches on the CPU platform, from one run: an empty kernel's launch-and-
// synchronise round trip against the physical floor of a hand-off (two threads on two cores
// passing a cache line back and forth by spinning), and a kernel of a million threads that each
// write one element against a plain loop doing the same work. Each of the kernel's threads makes
// one 4-byte store, where the compiler turns the plain loop into vector stores: the kernel is
// also set against the floor of its own work, the same 4-byte stores split over every usable
// core. Prints figures and ratios; not a test.
//
// The figures are measured in rounds, one of each per round, and every ratio is taken within a
// round: how far apart two cores are, and what else runs, changes over time on a shared or
// virtual machine, and a ratio of figures taken under different conditions means little.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "zof/zof_runtime.h"

namespace {

using bench::Check;
using bench::Median;

__global__ void Empty() {}

__global__ void WriteIndex(int* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = int(i);
}

}  // namespace

ZOF_REGISTER_KERNELS(Empty, WriteIndex);

namespace {

constexpr unsigned kBlocks = 1024;
constexpr unsigned kThreadsPerBlock = 1024;
constexpr size_t kElements = size_t(kBlocks) * kThreadsPerBlock;
constexpr int kRounds = 5;

// Microseconds per iteration of `iterations` calls of `step`, after a tenth as many untimed
// ones: idle cores take a while to come up to speed.
double MicrosecondsPer(int iterations, const std::function<void()>& step) {
  for (int i = 0; i < iterations / 10; ++i) step();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) step();
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / iterations;
}

// The cores the process may run on.
std::vector<int> UsableCores() {
  cpu_set_t set;
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  return cores;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// This thread, pinned to core `ours`, hands a cache line to a partner pinned to core `theirs`
// and spins until it comes back, `iterations` times. Neither waits for the other to be
// scheduled: what remains is the transfer of the line between the two cores.
double SpinningRoundTrip(int ours, int theirs, int iterations) {
  enum Turn : int { Starting, Ours, Partners, Stop };
  alignas(64) std::atomic<int> turn{Starting};
  cpu_set_t ownCores;
  pthread_getaffinity_np(pthread_self(), sizeof ownCores, &ownCores);
  std::thread partner([&] {
    PinTo(theirs);
    turn.store(Ours, std::memory_order_release);
    for (;;) {
      int seen;
      while ((seen = turn.load(std::memory_order_acquire)) == Ours) __builtin_ia32_pause();
      if (seen == Stop) return;
      turn.store(Ours, std::memory_order_release);
    }
  });
  while (turn.load(std::memory_order_acquire) == Starting) std::this_thread::yield();
  PinTo(ours);
  const double result = MicrosecondsPer(iterations, [&] {
    turn.store(Partners, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != Ours) __builtin_ia32_pause();
  });
  turn.store(Stop, std::memory_order_release);
  partner.join();
  pthread_setaffinity_np(pthread_self(), sizeof ownCores, &ownCores);
  return result;
}

// The physical floor of a hand-off between two of the process's cores: the median spinning
// round trip over every pair of them. Cores differ in how far apart they are (on a virtual
// machine also from one moment to the next), and the threads of a launch land on any of them.
double SpinningRoundTripFloor() {
  const std::vector<int> cores = UsableCores();
  if (cores.size() < 2) return 0;  // no hand-off between cores to measure
  const int iterations = 400000 / int(cores.size() * (cores.size() - 1) / 2);
  std::vector<double> pairs;
  for (size_t a = 0; a < cores.size(); ++a)
    for (size_t b = a + 1; b < cores.size(); ++b)
      pairs.push_back(SpinningRoundTrip(cores[a], cores[b], iterations));
  return Median(pairs);
}

// One 4-byte store per element, as the kernel's threads make them: through a volatile pointer,
// which keeps the compiler from merging them into vector stores.
void StoreIndices(int* out, size_t first, size_t end) {
  volatile int* target = out;
  for (size_t i = first; i < end; ++i) target[i] = int(i);
}

// Microseconds per pass of StoreIndices over `out`, split evenly over every usable core: this
// thread and one helper per other core, which spin between passes, so that no pass waits for a
// thread to wake up. The floor of the 1M-thread kernel on this machine.
double SplitStoreLoop(int* out, int iterations) {
  const size_t parts = std::max<size_t>(1, UsableCores().size());
  const auto storePart = [out, parts](size_t part) {
    StoreIndices(out, kElements * part / parts, kElements * (part + 1) / parts);
  };
  alignas(64) std::atomic<int> pass{0};
  alignas(64) std::atomic<size_t> helpersDone{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
  for (size_t part = 1; part < parts; ++part) {
    helpers.emplace_back([&, part] {
      for (int seen = 0;;) {
        int now;
        while ((now = pass.load(std::memory_order_acquire)) == seen) {
          if (stop.load(std::memory_order_relaxed)) return;
          __builtin_ia32_pause();
        }
        seen = now;
        storePart(part);
        helpersDone.fetch_add(1, std::memory_order_release);
      }
    });
  }
  const double result = MicrosecondsPer(iterations, [&] {
    helpersDone.store(0, std::memory_order_relaxed);  // every helper finished the last pass
    pass.fetch_add(1, std::memory_order_release);
    storePart(0);
    while (helpersDone.load(std::memory_order_acquire) != parts - 1) __builtin_ia32_pause();
  });
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& helper : helpers) helper.join();
  return result;
}

struct Round {
  double floor;       // spinning round trip, the median over pairs of cores
  double roundTrip;   // empty kernel launch + synchronise
  double loop;        // plain loop writing kElements
  double storeLoop;   // 4-byte stores to kElements, one thread
  double splitStore;  // the same, split over every usable core
  double million;     // kernel of kElements threads + synchronise
};

// `note` follows the rounds' range: the goal, or what the ratio means.
void PrintRatio(const char* what, const std::vector<Round>& rounds, double (*ratio)(const Round&),
                const char* note) {
  std::vector<double> values;
  for (const Round& round : rounds) values.push_back(ratio(round));
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("  %-48s %7.2f  (rounds %.2f to %.2f; %s)\n", what, Median(values), *low, *high,
              note);
}

}  // namespace

int main() {
  zofStream_t stream = nullptr;
  Check(zofStreamCreate(&stream), "zofStreamCreate");
  int* out = nullptr;
  Check(zofMalloc(&out, kElements * sizeof(int)), "zofMalloc");
  std::vector<int> plain(kElements);
  // Apart from the kernel's: where an array's cache lines were last written (this core's cache or
  // others') changes what writing it costs.
  std::vector<int> splitStored(kElements);

  const auto emptyKernel = [&] {
    zofLaunchKernelGGL(Empty, dim3(1), dim3(1), 0, stream);
    Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
  };
  const auto millionThreads = [&] {
    zofLaunchKernelGGL(WriteIndex, dim3(kBlocks), dim3(kThreadsPerBlock), 0, stream, out);
    Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
  };
  const auto plainLoop = [&] {
    for (size_t i = 0; i < kElements; ++i) plain[i] = int(i);
    benchmark::DoNotOptimize(plain.data());
    benchmark::ClobberMemory();
  };
  std::vector<Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    Round round;
    round.floor = SpinningRoundTripFloor();
    round.roundTrip = MicrosecondsPer(50000, emptyKernel);
    round.loop = MicrosecondsPer(1000, plainLoop);
    round.storeLoop = MicrosecondsPer(200, [&] { StoreIndices(plain.data(), 0, kElements); });
    round.splitStore = SplitStoreLoop(splitStored.data(), 1000);
    round.million = MicrosecondsPer(1000, millionThreads);
    rounds.push_back(round);
  }

  std::printf("On %zu usable cores, %d rounds (best of the rounds):\n", UsableCores().size(),
              kRounds);
  const auto best = [&](double Round::*figure) {
    double value = rounds.front().*figure;
    for (const Round& round : rounds) value = std::min(value, round.*figure);
    return value;
  };
  std::printf("  %-48s %10.2f us\n", "spinning round trip between two cores (median)",
              best(&Round::floor));
  std::printf("  %-48s %10.2f us\n", "empty kernel launch + synchronise", best(&Round::roundTrip));
  std::printf("  %-48s %10.2f us\n", "plain loop writing 1M elements", best(&Round::loop));
  std::printf("  %-48s %10.2f us\n", "4-byte stores to 1M elements, one thread",
              best(&Round::storeLoop));
  std::printf("  %-48s %10.2f us\n", "the same stores split over every usable core",
              best(&Round::splitStore));
  std::printf("  %-48s %10.2f us\n", "1M-thread kernel (1024 x 1024) + synchronise",
              best(&Round::million));
  std::printf("Ratios (median of the rounds, each taken within one round):\n");
  PrintRatio(
      "empty kernel launch + sync / spinning round trip", rounds,
      [](const Round& round) { return round.roundTrip / round.floor; }, "goal: at most 10");
  PrintRatio(
      "1M-thread kernel / plain loop", rounds,
      [](const Round& round) { return round.million / round.loop; },
      "goal: at most 2 on two cores, below 1 on eight");
  PrintRatio(
      "1M-thread kernel / split 4-byte stores", rounds,
      [](const Round& round) { return round.million / round.splitStore; },
      "1 would be no cost beyond the stores");

  Check(zofFree(out), "zofFree");
  Check(zofStreamDestroy(stream), "zofStreamDestroy");
  return 0;
}
