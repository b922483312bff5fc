// Device code registered by a library loaded with dlopen while the runtime is in use: it runs
// like any other, unloading waits for the work queued with it, and afterwards its kernels are
// refused, not run.
#include <dlfcn.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "kernel_test_support.h"
#include "zof/zof_runtime.h"

using zof::test::ManagedArray;

namespace {

const char* const kLibrary = ZOF_LATE_CODE_LIBRARY;

// The library, loaded, and its kernel's host-side handle.
struct LateCode {
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  const void* kernel = nullptr;
  LateCode() {
    INFO(dlerror());
    REQUIRE(library != nullptr);
    auto handleOf = reinterpret_cast<const void* (*)()>(dlsym(library, "lateKernel"));
    REQUIRE(handleOf != nullptr);
    kernel = handleOf();
  }
};

zofError_t Launch(const void* kernel, int* out, int value, zofStream_t stream) {
  void* args[] = {&out, &value};
  return zofLaunchKernel(kernel, dim3(1), dim3(1), args, 0, stream);
}

void Hold(void* flag) {
  while (!static_cast<std::atomic<bool>*>(flag)->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST_CASE("A late library's kernels run until it is unloaded, which waits for their queued work") {
  ManagedArray<int> out(1);
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);

  LateCode code;
  REQUIRE(Launch(code.kernel, out.get(), 3, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(out[0] == 3);

  zofGraph_t graph = nullptr;
  zofGraphExec_t exec = nullptr;
  zofGraphNode_t node = nullptr;
  int* outArg = out.get();
  int value = 5;
  void* args[] = {&outArg, &value};
  zofKernelNodeParams params{};
  params.func = const_cast<void*>(code.kernel);
  params.gridDim = dim3(1);
  params.blockDim = dim3(1);
  params.kernelParams = args;
  REQUIRE(zofGraphCreate(&graph, 0) == zofSuccess);
  REQUIRE(zofGraphAddKernelNode(&node, graph, nullptr, 0, &params) == zofSuccess);
  REQUIRE(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0) == zofSuccess);

  // A launch and a graph launch wait behind held work while the library is unloaded.
  std::atomic<bool> open{false};
  REQUIRE(zofLaunchHostFunc(stream, Hold, &open) == zofSuccess);
  REQUIRE(Launch(code.kernel, out.get(), 7, stream) == zofSuccess);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  std::future<int> unloaded = std::async(std::launch::async, [&] { return dlclose(code.library); });
  CHECK(unloaded.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
  open = true;
  CHECK(unloaded.get() == 0);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(out[0] == 5);

  // Gone: neither a launch nor the graph that holds its kernel runs it.
  out[0] = 0;
  CHECK(Launch(code.kernel, out.get(), 9, stream) == zofErrorInvalidDeviceFunction);
  CHECK(zofGraphLaunch(exec, stream) == zofErrorInvalidDeviceFunction);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(out[0] == 0);
  CHECK(zofGetLastError() == zofErrorInvalidDeviceFunction);

  // Loaded again, it registers afresh.
  LateCode again;
  REQUIRE(Launch(again.kernel, out.get(), 11, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(out[0] == 11);
  CHECK(dlclose(again.library) == 0);

  REQUIRE(zofGraphExecDestroy(exec) == zofSuccess);
  REQUIRE(zofGraphDestroy(graph) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}
