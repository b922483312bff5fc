// The managed variable of a loaded code object, read back after one launch of its kernel, on
// every device, each in a context of its own.
#include "managed_memory_gate.h"

namespace {
const char* const fileName = "managed_kernel.code";
}  // namespace

TEST_CASE("Unit_zofModuleGetGlobal_Functional",
          "[function][level_1][level_2][standard][comprehensive][full][module][vesk101]") {
  bool testStatus = true;
  int numDevices = 0;
  ZOF_CHECK(zofGetDeviceCount(&numDevices));
  RequireManagedMemoryOnEveryDevice(numDevices);
  zofDeviceptr_t x = 0;
  size_t xSize = 0;
  int data = 0;
  for (int i = 0; i < numDevices; ++i) {
    zofDevice_t device;
    zofCtx_t context;
    zofModule_t Module;
    zofFunction_t Function;
    ZOF_CHECK(zofSetDevice(i));
    ZOF_CHECK(zofDeviceGet(&device, i));
    ZOF_CHECK(zofCtxCreate(&context, 0, device));
    ZOF_CHECK(zofModuleLoad(&Module, fileName));
    ZOF_CHECK(zofModuleGetFunction(&Function, Module, "GPU_func"));
    ZOF_CHECK(zofModuleLaunchKernel(Function, 1, 1, 1, 1, 1, 1, 0, 0, NULL, NULL));
    ZOF_CHECK(zofDeviceSynchronize());
    ZOF_CHECK(zofModuleGetGlobal(reinterpret_cast<zofDeviceptr_t*>(&x), &xSize, Module, "x"));
    // The variable is copied into an int: a size the runtime reports otherwise must fail here
    // rather than overrun `data`.
    REQUIRE(xSize == sizeof(data));
    ZOF_CHECK(zofMemcpyDtoH(&data, zofDeviceptr_t(x), xSize));
    if (data != 11) {
      testStatus = false;
    }
    ZOF_CHECK(zofModuleUnload(Module));
    ZOF_CHECK(zofCtxDestroy(context));
  }
  REQUIRE(testStatus == true);
}
