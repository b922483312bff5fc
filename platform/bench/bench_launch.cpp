// Cost of kernel launches on the CPU platform, from one run: an empty kernel's launch-and-
// synchronise round trip against the physical floor of a hand-off (two threads passing a cache
// line back and forth by spinning), and a kernel of a million threads that each write one
// element against a plain loop doing the same work. Prints figures and ratios; not a test.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zof/zof_runtime.h"

namespace {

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

void Check(zofError_t error, const char* what) {
  if (error == zofSuccess) return;
  std::fprintf(stderr, "%s failed: %s\n", what, zofGetErrorString(error));
  std::exit(1);
}

zofStream_t NewStream() {
  zofStream_t stream = nullptr;
  Check(zofStreamCreate(&stream), "zofStreamCreate");
  return stream;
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

// One iteration: this thread hands a cache line to its partner and spins until it comes back.
// The two threads are pinned to two different cores of the process's set, so that neither waits
// for the other to be scheduled: what remains is the transfer of the line between cores.
void SpinningRoundTrip(benchmark::State& state) {
  enum Turn : int { Starting, Ours, Partners, Stop };
  alignas(64) std::atomic<int> turn{Starting};
  const std::vector<int> cores = UsableCores();
  cpu_set_t ownCores;
  pthread_getaffinity_np(pthread_self(), sizeof ownCores, &ownCores);
  std::thread partner([&] {
    if (cores.size() >= 2) PinTo(cores[1]);
    turn.store(Ours, std::memory_order_release);
    for (;;) {
      int seen;
      while ((seen = turn.load(std::memory_order_acquire)) == Ours) __builtin_ia32_pause();
      if (seen == Stop) return;
      turn.store(Ours, std::memory_order_release);
    }
  });
  while (turn.load(std::memory_order_acquire) == Starting) std::this_thread::yield();
  if (cores.size() >= 2) PinTo(cores[0]);
  for (auto _ : state) {
    turn.store(Partners, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != Ours) __builtin_ia32_pause();
  }
  turn.store(Stop, std::memory_order_release);
  partner.join();
  pthread_setaffinity_np(pthread_self(), sizeof ownCores, &ownCores);
}

void EmptyKernelRoundTrip(benchmark::State& state) {
  zofStream_t stream = NewStream();
  for (auto _ : state) {
    zofLaunchKernelGGL(Empty, dim3(1), dim3(1), 0, stream);
    Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
  }
  Check(zofStreamDestroy(stream), "zofStreamDestroy");
}

void MillionThreadKernel(benchmark::State& state) {
  zofStream_t stream = NewStream();
  int* out = nullptr;
  Check(zofMalloc(&out, kElements * sizeof(int)), "zofMalloc");
  for (auto _ : state) {
    zofLaunchKernelGGL(WriteIndex, dim3(kBlocks), dim3(kThreadsPerBlock), 0, stream, out);
    Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
  }
  Check(zofFree(out), "zofFree");
  Check(zofStreamDestroy(stream), "zofStreamDestroy");
}

void MillionElementLoop(benchmark::State& state) {
  std::vector<int> out(kElements);
  for (auto _ : state) {
    for (size_t i = 0; i < kElements; ++i) out[i] = int(i);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

// Each runs three times; the ratios use the best of the three, so that one disturbed run on a
// shared machine does not decide them.
constexpr int kRepetitions = 3;
BENCHMARK(SpinningRoundTrip)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(EmptyKernelRoundTrip)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(MillionThreadKernel)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions);
BENCHMARK(MillionElementLoop)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kRepetitions);

// Shows the runs as usual and keeps each benchmark's best real time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
        continue;
      const double nanoseconds = run.real_accumulated_time * 1e9 / double(run.iterations);
      auto [entry, added] = nanoseconds_.try_emplace(run.run_name.function_name, nanoseconds);
      if (!added && nanoseconds < entry->second) entry->second = nanoseconds;
    }
  }

  double nanoseconds(const std::string& name) const {
    auto found = nanoseconds_.find(name);
    return found == nanoseconds_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

void PrintRatios(const RecordingReporter& times) {
  const double floor = times.nanoseconds("SpinningRoundTrip");
  const double roundTrip = times.nanoseconds("EmptyKernelRoundTrip");
  const double million = times.nanoseconds("MillionThreadKernel");
  const double loop = times.nanoseconds("MillionElementLoop");
  if (floor == 0 || roundTrip == 0 || million == 0 || loop == 0) return;
  std::printf("\nOn %zu usable cores:\n", UsableCores().size());
  std::printf("  %-50s %10.2f us\n", "spinning round trip between two threads", floor / 1e3);
  std::printf("  %-50s %10.2f us\n", "empty kernel launch + synchronise", roundTrip / 1e3);
  std::printf("  %-50s %10.2f us\n", "plain loop writing 1M elements", loop / 1e3);
  std::printf("  %-50s %10.2f us\n", "1M-thread kernel (1024 x 1024) + synchronise",
              million / 1e3);
  std::printf("Ratios:\n");
  std::printf("  %-50s %10.2f  (goal: at most 10)\n",
              "empty kernel launch + sync / spinning round trip", roundTrip / floor);
  std::printf("  %-50s %10.2f  (goal: at most 2 on two cores, below 1 on eight cores)\n",
              "1M-thread kernel / plain loop", million / loop);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatios(reporter);
  return 0;
}
