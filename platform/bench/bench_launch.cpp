// Cost of kernel launches on the CPU platform, from one run: an empty kernel's launch-and-
// synchronise round trip and a kernel of a million threads that each write one element, each
// as a ratio to a bare thread hand-off (a ping-pong between two threads through a condition
// variable) and to a plain loop doing the same work. Prints figures; not a test.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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

// One iteration: this thread hands the turn to its partner and waits to get it back.
void ThreadHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  bool partnersTurn = false;
  bool stop = false;
  std::thread partner([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return partnersTurn || stop; });
      if (stop) return;
      partnersTurn = false;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    partnersTurn = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !partnersTurn; });
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  partner.join();
}

void EmptyKernelRoundTrip(benchmark::State& state) {
  zofStream_t stream = NewStream();
  for (auto _ : state) {
    zofLaunchKernelGGL(Empty, dim3(1), dim3(1), 0, stream);
    Check(zofStreamSynchronize(stream), "zofStreamSynchronize");
  }
  Check(zofStreamDestroy(stream), "zofStreamDestroy");
}

// The same work on the host: calling the empty function.
void EmptyCall(benchmark::State& state) {
  void (*volatile kernel)() = Empty;
  for (auto _ : state) kernel();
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

BENCHMARK(ThreadHandOff)->UseRealTime();
BENCHMARK(EmptyKernelRoundTrip)->UseRealTime();
BENCHMARK(EmptyCall)->UseRealTime();
BENCHMARK(MillionThreadKernel)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MillionElementLoop)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Shows the runs as usual and keeps each benchmark's real time per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        nanoseconds_[run.benchmark_name()] =
            run.real_accumulated_time * 1e9 / double(run.iterations);
  }

  double nanoseconds(const std::string& name) const {
    auto found = nanoseconds_.find(name);
    return found == nanoseconds_.end() ? 0.0 : found->second;
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

void PrintRatios(const RecordingReporter& times) {
  const double handOff = times.nanoseconds("ThreadHandOff/real_time");
  const double emptyCall = times.nanoseconds("EmptyCall/real_time");
  const double loop = times.nanoseconds("MillionElementLoop/real_time");
  const double roundTrip = times.nanoseconds("EmptyKernelRoundTrip/real_time");
  const double million = times.nanoseconds("MillionThreadKernel/real_time");
  if (handOff == 0 || emptyCall == 0 || loop == 0 || roundTrip == 0 || million == 0) return;
  std::printf("\n%-38s %12s %16s %16s\n", "", "time", "/ thread hand-off", "/ plain loop");
  std::printf("%-38s %9.2f us %16.2f %16.1f\n", "empty kernel launch + synchronise",
              roundTrip / 1e3, roundTrip / handOff, roundTrip / emptyCall);
  std::printf("%-38s %9.2f us %16.2f %16.2f\n", "1M-thread kernel (1024 x 1024) + sync",
              million / 1e3, million / handOff, million / loop);
  std::printf("%-38s %9.2f us\n", "thread hand-off (condition variable)", handOff / 1e3);
  std::printf("%-38s %9.4f us\n", "plain call of the empty kernel", emptyCall / 1e3);
  std::printf("%-38s %9.2f us\n", "plain loop writing 1M elements", loop / 1e3);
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
