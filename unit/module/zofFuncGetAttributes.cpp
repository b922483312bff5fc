// Reading the attributes of a registered kernel that was never launched.
#include "zof_test_common.h"

__global__ void getAttrFn(float* px, float* py) {
  px[0] = px[0] + 1.0f;
  py[0] = py[0] + px[0];
}

TEST_CASE("Unit_zofFuncGetAttributes_basic",
          "[function][level_1][level_2][standard][comprehensive][full][module][vesk101]") {
  zofFuncAttributes attr{};
  zofError_t r = zofFuncGetAttributes(&attr, reinterpret_cast<const void*>(&getAttrFn));
  REQUIRE(r == zofSuccess);
  REQUIRE(attr.maxThreadsPerBlock != 0);
}

ZOF_REGISTER_KERNELS(getAttrFn);
