// A process that registered a managed variable and forked before any other runtime call: the
// forked process initialises the runtime and writes the variable (managed_fork_child).
#include "managed_memory_gate.h"
#include "zof_test_process.h"

TEST_CASE("Unit_StatCO_ManagedVarForkAfterRegister_InChildProcess",
          "[module][level_2][comprehensive][full][module][vesk101]") {
  RequireManagedMemoryOnCurrentDevice();
  zof::SpawnProc proc("managed_fork_child", true, false);
  proc.setEnv("ZOF_ENABLE_DEFERRED_LOADING", "1");
  const int exitCode = proc.run("");
  INFO(proc.getOutput());
  REQUIRE(exitCode == 0);
}
