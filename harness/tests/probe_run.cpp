// Probes of the program as a whole: exit codes, extra options, the log switch, the active
// level, the wall-clock unit and the module registry's clean-up at exit.
#include <cstdio>

#include "cmd_options.h"
#include "utils.h"
#include "zof_test_common.h"

TEST_CASE("Probe_Passes") { SUCCEED(); }

TEST_CASE("Probe_Fails") { FAIL("Probe_Fails failed"); }

TEST_CASE("Probe_PrintsOptions") {
  std::printf("options: no_display=%d progress=%d reduce_iterations=%llu reduce_input_size=%llu\n",
              cmd_options.no_display, cmd_options.progress,
              static_cast<unsigned long long>(cmd_options.reduce_iterations),
              static_cast<unsigned long long>(cmd_options.reduce_input_size));
}

TEST_CASE("Probe_Logs") {
  int evaluated = 0;
  TEST_LOG("probe log line %d\n", ++evaluated);
  std::printf("log arguments evaluated: %d\n", evaluated);
}

TEST_CASE("Probe_ReportsQuickLevel") { std::printf("isQuickLevel: %d\n", isQuickLevel()); }

TEST_CASE("Probe_SpinTicksPerUs") { std::printf("SpinTicksPerUs: %llu\n", SpinTicksPerUs()); }

// The handles are not modules the runtime loaded, so the clean-up after the run fails.
TEST_CASE("Probe_TracksModules") {
  TestContext& context = TestContext::get();
  auto* module = reinterpret_cast<zofModule_t>(0x10);
  auto* first = reinterpret_cast<zofFunction_t>(0x20);
  auto* second = reinterpret_cast<zofFunction_t>(0x30);
  REQUIRE(context.getFunction("probe_kernel") == nullptr);
  context.trackRtcState("probe_kernel", module, first);
  context.trackRtcState("probe_kernel", module, second);
  REQUIRE(context.getFunction("probe_kernel") == second);
  REQUIRE(context.getFunction("never_tracked") == nullptr);
}
