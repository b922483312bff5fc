// Probes of ZOF_CHECK, ZOF_CHECK_ERROR and ZOF_SKIP_TEST; the checked result comes from
// PROBE_CODE.
#include <cstdio>

#include "probe_code.h"
#include "zof_test_common.h"

namespace {

int evaluations = 0;

zofError_t probeResult() {
  ++evaluations;
  return probeCode();
}

}  // namespace

TEST_CASE("Probe_Check") {
  ZOF_CHECK(probeResult());
  REQUIRE(evaluations == 1);
}

TEST_CASE("Probe_CheckError") {
  ZOF_CHECK_ERROR(probeResult(), zofErrorInvalidValue);
  REQUIRE(evaluations == 1);
}

TEST_CASE("Probe_Skips") {
  ZOF_SKIP_TEST("probe skip reason");
  std::printf("after the skip\n");
}
