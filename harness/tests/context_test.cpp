// The test context's environment lookup, platform flags and working directory.
#include <catch2/generators/catch_generators.hpp>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "zof_test_common.h"
#include "zof_test_filesystem.h"

// Each generated value is one run: unset, empty, "0" and ordinary text. Unset and empty must both
// read back as the empty string, and every other value must come back unchanged.
TEST_CASE("Context_GetEnvVarTreatsEmptyAsUnset") {
  const char* value = GENERATE(as<const char*>{}, nullptr, "", "0", "some value");
  INFO("value: " << (value == nullptr ? "(unset)" : value));
  if (value == nullptr) {
    unsetenv("ZOF_HARNESS_PROBE_VARIABLE");
  } else {
    setenv("ZOF_HARNESS_PROBE_VARIABLE", value, 1);
  }
  REQUIRE(TestContext::getEnvVar("ZOF_HARNESS_PROBE_VARIABLE") ==
          std::string(value == nullptr ? "" : value));
  unsetenv("ZOF_HARNESS_PROBE_VARIABLE");
}

TEST_CASE("Context_FlagsAreFixed") {
  const TestContext& context = TestContext::get();
  REQUIRE(context.isLinux());
  REQUIRE(context.isKvor());
  REQUIRE_FALSE(context.isWindows());
  REQUIRE_FALSE(context.isForeign());
}

TEST_CASE("Context_CurrentPathFollowsTheWorkingDirectory") {
  const fs::path before = fs::current_path();
  // Made canonical so that a temporary directory reached through a symbolic link compares equal to
  // the resolved path that the working directory reports.
  const fs::path elsewhere = fs::canonical(fs::temp_directory_path());
  REQUIRE(chdir(elsewhere.c_str()) == 0);
  const std::string reported = TestContext::get().currentPath();
  // The old directory is restored before the comparison, so a failed check still leaves the
  // process where it started.
  REQUIRE(chdir(before.c_str()) == 0);
  REQUIRE(reported == elsewhere.string());
  REQUIRE(TestContext::get().currentPath() == before.string());
}
