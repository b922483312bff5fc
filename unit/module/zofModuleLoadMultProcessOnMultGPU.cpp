// The module interface in separate processes: the fixture program, started once per visible
// device with each of its three scenarios, exits with status 1 when all went well.
#include "zof_test_common.h"
#include "zof_test_process.h"

TEST_CASE("Unit_zofModuleLoad_MultProcess_MultGPU",
          "[load][level_1][level_2][standard][comprehensive][full][module][vesk101]") {
  int deviceCount = 0;
  ZOF_CHECK(zofGetDeviceCount(&deviceCount));
  REQUIRE(deviceCount != 0);
  for (int deviceNo = 0; deviceNo < deviceCount; ++deviceNo) {
    ZOF_CHECK(zofSetDevice(deviceNo));
    zof::SpawnProc proc("testzofModuleLoadUnloadFunc_exe", true, false);
    REQUIRE(proc.run("1") == true);
    REQUIRE(proc.run("2") == true);
    REQUIRE(proc.run("3") == true);
  }
}
