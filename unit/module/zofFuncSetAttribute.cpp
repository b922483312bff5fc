// Setting two attributes of a registered kernel that is never launched.
#include "zof_test_common.h"

__global__ void fn(float* px, float* py) {
  px[0] = px[0] + 1.0f;
  py[0] = py[0] + px[0];
}

TEST_CASE("Unit_zofFuncSetAttribute_Basic",
          "[function][P0][level_1][level_2][standard][comprehensive][full][module][vesk101]") {
  // Both attributes are set to 0 and only the return codes are checked; the kernel is never
  // launched and nothing reads the attributes back.
  ZOF_CHECK(zofFuncSetAttribute(reinterpret_cast<const void*>(&fn),
                                zofFuncAttributeMaxDynamicSharedMemorySize, 0));
  ZOF_CHECK(zofFuncSetAttribute(reinterpret_cast<const void*>(&fn),
                                zofFuncAttributePreferredSharedMemoryCarveout, 0));
}

ZOF_REGISTER_KERNELS(fn);
