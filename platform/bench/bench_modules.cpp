// Cost of code objects on the CPU platform, from one run: the kernel compiler driver's run time
// for a five-line kernel source, and a module load + launch + unload cycle of the code object it
// built, against a launch of the same kernel embedded in the program. Prints figures; not a test.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zof/zof_runtime.h"

extern char** environ;

namespace {

using bench::Check;

extern "C" __global__ void hello_world(float* a, float* b) {
  int tx = threadIdx.x;
  b[tx] = a[tx];
}

}  // namespace

ZOF_REGISTER_KERNELS(hello_world);

namespace {

const char* const kSource =
    "#include \"zof/zof_runtime.h\"\n"
    "extern \"C\" __global__ void hello_world(float* a, float* b) {\n"
    "  int tx = threadIdx.x;\n"
    "  b[tx] = a[tx];\n"
    "}";
constexpr unsigned kThreads = 64;

// The bench's private directory: the source and the code object the driver builds from it.
struct Files {
  std::string directory;
  std::string source;
  std::string codeObject;
  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-modules-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::exit(1);
    directory = pattern;
    source = directory + "/vcpy_kernel.cpp";
    codeObject = directory + "/vcpy_kernel.code";
    std::ofstream(source) << kSource;
  }
  ~Files() { std::filesystem::remove_all(directory); }
};

Files& files() {
  static Files instance;
  return instance;
}

void RunDriver() {
  std::vector<std::string> arguments = {ZOF_KERNEL_COMPILER, "--offload-arch=vesk411",
                                        files().source,      "-o",
                                        files().codeObject,  "--genco"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the kernel compiler driver failed\n");
    std::exit(1);
  }
}

void CompilerDriverFiveLineSource(benchmark::State& state) {
  for (auto _ : state) RunDriver();
}
BENCHMARK(CompilerDriverFiveLineSource)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Each iteration times one module cycle (load, look up, launch, synchronise, unload) and one
// launch-and-synchronise of the embedded kernel, one after the other on the same buffers.
void ModuleCycleAgainstEmbeddedLaunch(benchmark::State& state) {
  RunDriver();
  float* a = nullptr;
  float* b = nullptr;
  Check(zofMalloc(reinterpret_cast<void**>(&a), kThreads * sizeof(float)), "zofMalloc");
  Check(zofMalloc(reinterpret_cast<void**>(&b), kThreads * sizeof(float)), "zofMalloc");
  void* params[] = {&a, &b};
  using Clock = std::chrono::steady_clock;
  double cycleSeconds = 0;
  double embeddedSeconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    zofModule_t module = nullptr;
    zofFunction_t function = nullptr;
    Check(zofModuleLoad(&module, files().codeObject.c_str()), "zofModuleLoad");
    Check(zofModuleGetFunction(&function, module, "hello_world"), "zofModuleGetFunction");
    Check(zofModuleLaunchKernel(function, 1, 1, 1, kThreads, 1, 1, 0, nullptr, params, nullptr),
          "zofModuleLaunchKernel");
    Check(zofStreamSynchronize(nullptr), "zofStreamSynchronize");
    Check(zofModuleUnload(module), "zofModuleUnload");
    const auto cycleEnd = Clock::now();
    zofLaunchKernelGGL(hello_world, dim3(1), dim3(kThreads), 0, nullptr, a, b);
    Check(zofStreamSynchronize(nullptr), "zofStreamSynchronize");
    const auto end = Clock::now();
    cycleSeconds += std::chrono::duration<double>(cycleEnd - start).count();
    embeddedSeconds += std::chrono::duration<double>(end - cycleEnd).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  const double iterations = double(state.iterations());
  state.counters["module_cycle_us"] = cycleSeconds / iterations * 1e6;
  state.counters["embedded_launch_us"] = embeddedSeconds / iterations * 1e6;
  state.counters["cycle_per_launch"] = cycleSeconds / embeddedSeconds;
  Check(zofFree(a), "zofFree");
  Check(zofFree(b), "zofFree");
}
BENCHMARK(ModuleCycleAgainstEmbeddedLaunch)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
