// Driver of late_managed_library: loads it with dlopen after the runtime ran other work, holds it
// to the three behaviours of its functions, unloads it with work still queued (the unload waits
// for that work) and loads it again with a fresh variable.
#include <dlfcn.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "zof/zof_runtime.h"

namespace {

const char* const kLibrary = ZOF_CHILD_LIBRARY;

__global__ void Store(int* out, int value) { *out = value; }

// The library, loaded, with its three functions.
struct LateLibrary {
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  zofError_t (*launch)(int*, zofStream_t, int) = nullptr;
  int* (*address)() = nullptr;
  zofError_t (*read)(int*, zofStream_t) = nullptr;

  LateLibrary() {
    INFO(dlerror());
    REQUIRE(handle != nullptr);
    launch = reinterpret_cast<decltype(launch)>(dlsym(handle, "launchLateManagedVariable"));
    address = reinterpret_cast<decltype(address)>(dlsym(handle, "lateManagedVariableAddress"));
    read = reinterpret_cast<decltype(read)>(dlsym(handle, "readLateManagedVariable"));
    REQUIRE((launch && address && read));
  }
};

bool Loaded() {
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Reads the library's variable through its kernel on `stream`.
int ReadThroughKernel(LateLibrary& library, int* result, zofStream_t stream) {
  *result = -1;
  REQUIRE(library.read(result, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  return *result;
}

}  // namespace

ZOF_REGISTER_KERNELS(Store);

TEST_CASE("A library loaded late serves its managed variable, unloads after its work, reloads") {
  int* result = nullptr;
  REQUIRE(zofMallocManaged(&result, sizeof(int)) == zofSuccess);
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  // The runtime is in use, its own device code bound, before the library comes.
  zofLaunchKernelGGL(Store, dim3(1), dim3(1), 0, stream, result, 3);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  REQUIRE(*result == 3);
  REQUIRE_FALSE(Loaded());

  LateLibrary library;
  CHECK(ReadThroughKernel(library, result, stream) == 0);
  REQUIRE(library.launch(result, stream, 5) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(*result == 5);
  CHECK(*library.address() == 5);
  *library.address() = 42;
  CHECK(ReadThroughKernel(library, result, nullptr) == 42);

  // Unloaded with its kernel still queued behind held work: the unload waits for the kernel.
  std::atomic<bool> open{false};
  auto hold = [](void* flag) {
    while (!static_cast<std::atomic<bool>*>(flag)->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  REQUIRE(zofLaunchHostFunc(stream, hold, &open) == zofSuccess);
  REQUIRE(library.launch(result, stream, 77) == zofSuccess);
  std::future<int> unloaded =
      std::async(std::launch::async, [&] { return dlclose(library.handle); });
  CHECK(unloaded.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout);
  open = true;
  CHECK(unloaded.get() == 0);
  CHECK(*result == 77);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK_FALSE(Loaded());

  // Loaded again: a fresh variable.
  LateLibrary again;
  CHECK(ReadThroughKernel(again, result, stream) == 0);
  REQUIRE(again.launch(result, stream, 9) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(*result == 9);
  CHECK(dlclose(again.handle) == 0);
  CHECK_FALSE(Loaded());

  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  REQUIRE(zofFree(result) == zofSuccess);
}
