// A managed variable keeps its contents across a device reset, with deferred and with eager
// loading of device code (managed_reset_child, which sees one device).
#include "managed_memory_gate.h"
#include "zof_test_process.h"

namespace {

void runWithOneVisibleDevice(const char* deferredLoading) {
  zof::SpawnProc proc("managed_reset_child", true, false);
  proc.setEnv("ZOF_VISIBLE_DEVICES", "0");
  proc.setEnv("ZOF_ENABLE_DEFERRED_LOADING", deferredLoading);
  const int exitCode = proc.run("");
  INFO(proc.getOutput());
  REQUIRE(exitCode == 0);
}

}  // namespace

TEST_CASE("Unit_StatCO_ManagedVarAfterDeviceReset_DeferredLoading",
          "[module][level_2][comprehensive][full][module][vesk101]") {
  RequireManagedMemoryOnCurrentDevice();
  runWithOneVisibleDevice("1");
}

TEST_CASE("Unit_StatCO_ManagedVarAfterDeviceReset_EagerLoading",
          "[module][level_2][comprehensive][full][module][vesk101]") {
  RequireManagedMemoryOnCurrentDevice();
  runWithOneVisibleDevice("0");
}
