// The SPIR-V launch test: a kernel whose only device code is a generic SPIR-V module (the
// build's offload bundle of this source, zofSpirvTest.spvasm), launched through the ordinary
// launch path. The test case asserts nothing; CTest judges the runs from outside.
#include <catch2/catch_test_macros.hpp>

#include "zof/zof_offload_bundle.h"
#include "zof/zof_runtime.h"
#include "zof_test_context.h"

__global__ void kernel() {}

TEST_CASE("Unit_test_spirv_mode",
          "[integration][rtc][level_1][level_2][standard][comprehensive][full][compiler][vesk101]") {
  zofLaunchKernelGGL(kernel, dim3(1, 1, 1), dim3(32, 1, 1), 0, nullptr);
}

ZOF_REGISTER_OFFLOAD_KERNELS(zofSpirvTest_offload_bundle, kernel);
