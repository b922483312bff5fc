// Driver of managed_reset_child and managed_fork_child: each run is held to its exact status,
// standard output and standard error, so a missing, changed or extra line fails it.
#include <catch2/catch_test_macros.hpp>
#include <string>
#include <vector>

#include "child_run.h"
#include "zof/zof_runtime.h"

using zof::drivers::EnvironmentChanges;
using zof::drivers::RunChild;

namespace {

const std::string kResetChild = ZOF_RESET_CHILD_PROGRAM;
const std::string kForkChild = ZOF_FORK_CHILD_PROGRAM;

// `program` is a reference to kResetChild or kForkChild, which live for the whole run.
// `environment` holds changes on top of this process's own environment.
struct Case {
  const char* what;
  const std::string& program;
  EnvironmentChanges environment;
  int status;
  std::string out;
};

// Runs each child with no arguments. Its status and standard output must match exactly, and its
// standard error must be empty. CHECK lets the remaining cases run after a mismatch.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const zof::drivers::ChildRun run = RunChild(c.program, {}, c.environment);
    CHECK(run.status == c.status);
    CHECK(run.out == c.out);
    CHECK(run.err.empty());
  }
}

}  // namespace

TEST_CASE("The reset child keeps its variable across a reset and says so in exactly one line") {
  // Takes the text from this process's runtime so it matches what the child prints for the same
  // error.
  const std::string noDevice = zofGetErrorString(zofErrorNoDevice);
  const std::string ok = "OK: managed variable survived zofDeviceReset() with its contents\n";
  // The "two devices" case applies no changes and expects the inherited environment to show two
  // devices. Setting ZOF_VISIBLE_DEVICES to an empty value, rather than removing it, makes the
  // device count fail. That failure is the child's setup exit, status 9.
  RunCases({
      {"eager loading", kResetChild,
       {{"ZOF_VISIBLE_DEVICES", "0"}, {"ZOF_ENABLE_DEFERRED_LOADING", "0"}}, 0, ok},
      {"deferred loading", kResetChild,
       {{"ZOF_VISIBLE_DEVICES", "0"}, {"ZOF_ENABLE_DEFERRED_LOADING", "1"}}, 0, ok},
      {"two devices", kResetChild, {}, 2, "expected exactly 1 visible device, got 2\n"},
      {"no device", kResetChild, {{"ZOF_VISIBLE_DEVICES", ""}}, 9,
       "zofGetDeviceCount(&visibleDevices) failed: " + noDevice + "\n"},
  });
}

TEST_CASE("The fork child's forked process uses the variable, in exactly two lines") {
  const std::string noDevice = zofGetErrorString(zofErrorNoDevice);
  const std::string ok =
      "child: launch=no error sync=no error g_managedVal=99\n"
      "OK: forked child initialized and wrote the managed variable\n";
  // In the no-device case the kernel never runs, so the variable keeps its initial 7 and the
  // forked process exits with 1.
  RunCases({
      {"eager loading", kForkChild, {{"ZOF_ENABLE_DEFERRED_LOADING", "0"}}, 0, ok},
      {"deferred loading", kForkChild, {{"ZOF_ENABLE_DEFERRED_LOADING", "1"}}, 0, ok},
      // The forked process still synchronises and reads after its launch failed.
      {"no device", kForkChild, {{"ZOF_VISIBLE_DEVICES", ""}}, 1,
       "child: launch=" + noDevice + " sync=" + noDevice + " g_managedVal=7\n"},
  });
}
