// The harness's run listeners: the parameter listener resolves and activates the test level at
// run start; the last-error listener drains the runtime's leftover errors after each test case.
#include <catch2/catch_test_case_info.hpp>
#include <catch2/reporters/catch_reporter_event_listener.hpp>
#include <catch2/reporters/catch_reporter_registrars.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "zcore/zcore.h"
#include "zof/zof_runtime.h"
#include "zof_test_context.h"
#include "zof_test_level.h"
#include "zof_test_params.h"

namespace {

// Querying last errors would initialise the runtime in a process that never used it.
bool zofRuntimeInitialized() {
  uint16_t version = 0;
  return zcore_system_get_info(ZCORE_SYSTEM_INFO_VERSION_MAJOR, &version) !=
         ZCORE_STATUS_ERROR_NOT_INITIALIZED;
}

}  // namespace

class ZofTestParameterListener : public Catch::EventListenerBase {
 public:
  using Catch::EventListenerBase::EventListenerBase;
  ~ZofTestParameterListener() override = default;

  void testRunStarting(const Catch::TestRunInfo&) override {
    const ZofTestLevel::LevelResolution resolution =
        ZofTestLevel::resolveLevel(std::getenv("ZOF_TEST_LEVEL"));
    if (resolution.rejected()) {
      throw std::runtime_error("[Test Level] ERROR: " + resolution.error + ". Aborting.");
    }
    TEST_LOG("%s\n", resolution.describe().c_str());
    TestParameterStore& store = TestParameterStore::instance();
    store.initialize();
    store.loadLevelConfig(resolution.level);
  }

  void testRunEnded(const Catch::TestRunStats&) override { TestParameterStore::instance().clear(); }
};

class ZofLastErrorResetListener : public Catch::EventListenerBase {
 public:
  using Catch::EventListenerBase::EventListenerBase;
  ~ZofLastErrorResetListener() override = default;

  // No worker of the previous test case can be running here: its unfinalised thread results
  // must not silence this test case's worker checks.
  void testCaseStarting(const Catch::TestCaseInfo&) override {
    TestContext::get().startTestCaseResults();
  }

  void testCaseEnded(const Catch::TestCaseStats& stats) override {
    if (!zofRuntimeInitialized()) return;
    const zofError_t leftover = zofGetLastError();
    const zofError_t cmdLeftover = zofExtGetLastError();
    const bool leaked = leftover != zofSuccess || cmdLeftover != zofSuccess;
    const std::string& test = stats.testInfo->name;
    if (leftover != zofSuccess) report(test, "last error", leftover);
    if (cmdLeftover != zofSuccess && cmdLeftover != leftover) {
      report(test, "command error", cmdLeftover);
    }
    if (leaked && strict_) culprits_ += "\n  " + test;
  }

  void testRunEnded(const Catch::TestRunStats&) override {
    if (culprits_.empty()) return;
    std::fprintf(stderr, "[ZOF last-error] strict mode, tests left unconsumed errors:%s\n",
                 culprits_.c_str());
    g_zofStrictLastErrorFailed = true;
  }

 private:
  static void report(const std::string& test, const char* which, zofError_t err) {
    std::fprintf(stderr, "[ZOF last-error] test '%s' left %s %d (%s)\n", test.c_str(), which,
                 static_cast<int>(err), zofGetErrorString(err));
  }

  bool strict_ = !TestContext::getEnvVar("ZOF_TEST_STRICT_LAST_ERROR").empty();
  std::string culprits_;
};

CATCH_REGISTER_LISTENER(ZofTestParameterListener)
CATCH_REGISTER_LISTENER(ZofLastErrorResetListener)
