// A value the host writes into a loaded module's managed variable before its first launch is
// what the kernel finds: the launch does not bring the initial value back.
#include "managed_memory_gate.h"

namespace {
const char* const kCodeFile = "managed_kernel.code";
}  // namespace

TEST_CASE("Unit_zofModuleLaunchKernel_ManagedVar_Memcpy",
          "[launch][level_2][comprehensive][full][module][vesk101]") {
  int numDevices = 0;
  ZOF_CHECK(zofGetDeviceCount(&numDevices));
  RequireManagedMemoryOnEveryDevice(numDevices);
  for (int i = 0; i < numDevices; ++i) {
    ZOF_CHECK(zofSetDevice(i));
    zofModule_t module;
    ZOF_CHECK(zofModuleLoad(&module, kCodeFile));
    zofDeviceptr_t dptr;
    size_t bytes = 0;
    ZOF_CHECK(zofModuleGetGlobal(&dptr, &bytes, module, "x"));
    REQUIRE(bytes == sizeof(int));
    const int kSeed = 42;
    ZOF_CHECK(zofMemcpy(reinterpret_cast<void*>(dptr), &kSeed, sizeof(int), zofMemcpyHostToDevice));
    zofFunction_t func;
    ZOF_CHECK(zofModuleGetFunction(&func, module, "GPU_func"));
    ZOF_CHECK(zofModuleLaunchKernel(func, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr));
    ZOF_CHECK(zofDeviceSynchronize());
    int result = 0;
    ZOF_CHECK(zofMemcpy(&result, reinterpret_cast<void*>(dptr), sizeof(int), zofMemcpyDeviceToHost));
    REQUIRE(result == kSeed + 1);
    ZOF_CHECK(zofModuleUnload(module));
  }
}
