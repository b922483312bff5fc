// The runtime across a process's life: managed memory across a device reset, device code bound
// at first launch (also in a process forked after registration), and a process forked after
// the runtime initialised. Each case runs in a forked child with its own settings; this process
// never initialises the runtime itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "child_process.h"
#include "kernel_test_support.h"

using zof::test::RunInChild;

__managed__ int g_value = 7;

namespace {

__global__ void WriteValue(int v) { g_value = v; }
__global__ void Store(int* out, int v) { *out = v; }

}  // namespace

ZOF_REGISTER_CODE(ZOF_KERNELS(WriteValue, Store), ZOF_MANAGED(g_value));

namespace {

// Each check names its step: a child returns the number of the first step that failed.
#define STEP(number, condition) \
  if (!(condition)) return number

// A bundle registered by hand, with a processor name the test changes after registration.
char g_processor[16] = "vesk411";
void CountInvocation(void** args) {
  __atomic_fetch_add(*static_cast<int**>(args[0]), 1, __ATOMIC_SEQ_CST);
}
const zof_param_layout kCounterParam[] = {{sizeof(int*), alignof(int*)}};
const zof_kernel_entry kCountKernel[] = {
    {"_Z5countPi", CountInvocation, 1, kCounterParam, nullptr}};
const zof_code_entry kCountEntry[] = {{g_processor, kCountKernel, 1, nullptr, 0}};
const zof_code_bundle kCountBundle = {ZOF_CODE_BUNDLE_MAGIC, ZOF_CODE_BUNDLE_VERSION, kCountEntry, 1};
const char kCountHandle = 0;

struct RegisterCountKernel {
  RegisterCountKernel() {
    char name[] = "_Z5countPi";
    __zofRegisterFunction(__zofRegisterFatBinary(&kCountBundle), &kCountHandle, name, name,
                          unsigned(-1), nullptr);
  }
} registerCountKernel;

// Waits for `pid` for at most `seconds`; a child still running then is killed and counts as hung.
int WaitWithDeadline(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_CASE("A device reset keeps registered managed variables and releases managed allocations") {
  const int failedStep = RunInChild({{"ZOF_VISIBLE_DEVICES", "0"}}, [] {
    zofLaunchKernelGGL(WriteValue, dim3(1), dim3(1), 0, nullptr, 11);
    STEP(1, zofDeviceSynchronize() == zofSuccess && g_value == 11);
    int* managed = nullptr;
    int* device = nullptr;
    STEP(2, zofMallocManaged(&managed, sizeof(int)) == zofSuccess);
    STEP(3, zofMalloc(&device, sizeof(int)) == zofSuccess);
    STEP(4, zofDeviceReset() == zofSuccess);
    STEP(5, g_value == 11);
    zofLaunchKernelGGL(WriteValue, dim3(1), dim3(1), 0, nullptr, 22);
    STEP(6, zofGetLastError() == zofSuccess && zofDeviceSynchronize() == zofSuccess);
    STEP(7, g_value == 22);
    STEP(8, zofFree(managed) == zofErrorInvalidValue);
    STEP(9, zofFree(device) == zofErrorInvalidValue);
    // Allocations made after the reset are the device's as usual.
    STEP(10, zofMallocManaged(&managed, sizeof(int)) == zofSuccess && zofFree(managed) == zofSuccess);
    return 0;
  });
  CHECK(failedStep == 0);
}

TEST_CASE("Deferred loading binds device code at a kernel's first launch, eager loading at "
          "initialisation") {
  for (const char* deferred : {"1", "0"}) {
    INFO("ZOF_ENABLE_DEFERRED_LOADING=" << deferred);
    const bool isDeferred = deferred[0] == '1';
    // Forked after registration, before the runtime initialised.
    const int failedStep = RunInChild({{"ZOF_ENABLE_DEFERRED_LOADING", deferred}}, [isDeferred] {
      int devices = 0;
      STEP(1, zofGetDeviceCount(&devices) == zofSuccess);
      // The hand-registered bundle stops naming this processor after initialisation.
      std::snprintf(g_processor, sizeof g_processor, "vesk000");
      int counter = 0;
      int* counterArg = &counter;
      void* args[] = {&counterArg};
      const zofError_t launched = zofLaunchKernel(&kCountHandle, dim3(1), dim3(1), args, 0, nullptr);
      STEP(2, launched == (isDeferred ? zofErrorNoBinaryForProcessor : zofSuccess));
      zofGetLastError();
      STEP(3, zofDeviceSynchronize() == zofSuccess && counter == (isDeferred ? 0 : 1));
      // Compiler-registered code and managed variables work either way.
      zofLaunchKernelGGL(WriteValue, dim3(1), dim3(1), 0, nullptr, 99);
      STEP(4, zofGetLastError() == zofSuccess && zofDeviceSynchronize() == zofSuccess);
      STEP(5, g_value == 99);
      return 0;
    });
    CHECK(failedStep == 0);
  }
}

TEST_CASE("A process forked after the runtime initialised gets a clear error from every call") {
  const int failedStep = RunInChild({}, [] {
    int* out = nullptr;
    zofEvent_t event = nullptr;
    zofStream_t stream = nullptr;
    STEP(1, zofMallocManaged(&out, sizeof(int)) == zofSuccess);
    STEP(2, zofEventCreate(&event) == zofSuccess && zofStreamCreate(&stream) == zofSuccess);
    zofLaunchKernelGGL(Store, dim3(1), dim3(1), 0, stream, out, 1);
    STEP(3, zofEventRecord(event, stream) == zofSuccess);

    const pid_t pid = fork();
    if (pid == 0) {
      int count = 0;
      void* memory = nullptr;
      int* outArg = out;
      int value = 2;
      void* args[] = {&outArg, &value};
      zofModule_t module = nullptr;
      const zofError_t results[] = {
          zofGetDeviceCount(&count),
          zofMalloc(&memory, 16),
          zofDeviceSynchronize(),
          zofStreamSynchronize(stream),
          zofEventSynchronize(event),
          zofEventQuery(event),
          zofLaunchKernel(reinterpret_cast<const void*>(&Store), dim3(1), dim3(1), args, 0, nullptr),
          zofModuleLoad(&module, "/nonexistent"),
          zofFree(out),
      };
      for (zofError_t result : results)
        if (result != zofErrorRuntimeForked) std::_Exit(10);
      if (zofGetLastError() != zofErrorRuntimeForked) std::_Exit(11);
#ifdef ZOF_SANITIZE_address
      // LeakSanitizer's exit-time check hangs in a child forked from a process with threads;
      // the plain and thread builds check the exit path.
      std::_Exit(0);
#else
      std::exit(0);  // exit handlers run: they must not wait for threads the child lacks
#endif
    }
    STEP(4, pid > 0 && WaitWithDeadline(pid, 30) == 0);
    // The parent's runtime goes on undisturbed.
    STEP(5, zofStreamSynchronize(stream) == zofSuccess && *out == 1);
    zofLaunchKernelGGL(Store, dim3(1), dim3(1), 0, stream, out, 3);
    STEP(6, zofStreamSynchronize(stream) == zofSuccess && *out == 3);
    STEP(7, zofEventDestroy(event) == zofSuccess && zofStreamDestroy(stream) == zofSuccess);
    return 0;
  });
  CHECK(failedStep == 0);
}
