// Processor-feature and generic-target tables. The program runs with
// ZOF_CPU_DEVICES=vesk411:retry+,vesk106 (a device with a generic target, one without).
#include <catch2/generators/catch_generators.hpp>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "zof_test_common.h"
#include "zof_test_features.h"

TEST_CASE("Features_TrimCutsAtTheFirstColon") {
  // Each row pairs a full name with what must come back: the text before the first colon, the
  // whole name when there is no colon, and empty when the name starts with a colon.
  const auto [full, bare] = GENERATE(table<std::string, std::string>({
      {"vesk113:ecc+:retry-", "vesk113"},
      {"vesk113", "vesk113"},
      {":retry+", ""},
      {"", ""},
  }));
  REQUIRE(TrimAndGetVESKName(full) == bare);
}

TEST_CASE("Features_EveryFeatureHasItsProcessors") {
  // The feature map must have exactly CT_FEATURE_LAST entries.
  REQUIRE(TARVArchFeatMap.size() == CT_FEATURE_LAST);
  const CTFeatures feature = GENERATE(CT_FEATURE_FINEGRAIN_HWSUPPORT, CT_FEATURE_HMM,
                                      CT_FEATURE_TEXTURES_NOT_SUPPORTED);
  // The two generators cross, so each of the three features is checked against every row (27
  // runs). A suffixed name matches on its part before the colon, while a changed case, an extra
  // digit or the empty name must not match.
  const auto [name, supported] = GENERATE(table<std::string, bool>({
      {"vesk106", true},
      {"vesk113", true},
      {"vesk114", true},
      {"vesk114:ecc+:retry-", true},
      {"vesk411", false},
      {"vesk112", false},
      {"VESK113", false},
      {"vesk1130", false},
      {"", false},
  }));
  INFO("feature " << feature << ", processor '" << name << "'");
  REQUIRE(CheckIfFeatSupported(feature, name) == supported);
}

TEST_CASE("Features_GenericTargetOfAProcessor") {
  const auto [name, generic] = GENERATE(table<std::string, std::string>({
      {"vesk101", "vesk1-generic"},
      {"vesk105", "vesk1-generic"},
      {"vesk107", "vesk1-generic"},
      {"vesk114", "vesk1-1-generic"},
      {"vesk204", "vesk2-generic"},
      {"vesk217", "vesk2-1-generic"},
      {"vesk312", "vesk3-generic"},
      {"vesk321", "vesk3-2-generic"},
      {"vesk402", "vesk4-generic"},
      {"vesk412", "vesk4-1-generic"},
      // No generic target; the name is not trimmed.
      {"vesk106", ""},
      {"vesk108", ""},
      {"vesk313", ""},
      {"vesk113:retry+", ""},
  }));
  INFO("processor '" << name << "'");
  std::string result = "untouched";
  // The result string starts as "untouched": getGenericTarget must return false and leave it as it
  // was when there is no target, and a suffixed name gets no target because it is not trimmed.
  REQUIRE(getGenericTarget(name, result) == !generic.empty());
  REQUIRE(result == (generic.empty() ? "untouched" : generic));
}

TEST_CASE("Features_GenericTargetTableSize") {
  int covered = 0;
  std::string unused;
  // A bool adds as 0 or 1, so this counts the names from vesk100 to vesk499 that have a generic
  // target; adding or removing a table row changes the expected 33.
  for (int number = 100; number < 500; ++number) {
    covered += getGenericTarget("vesk" + std::to_string(number), unused);
  }
  REQUIRE(covered == 33);
}

TEST_CASE("Features_GenericTargetSupportOfANameOrADevice") {
  char suffixed[] = "vesk411:ecc+:retry-";
  char withoutTarget[] = "vesk106";
  // With a name given, the device index is not used, so 99 passes; with nullptr, the name comes
  // from the device list in ZOF_CPU_DEVICES.
  REQUIRE(isGenericTargetSupported(suffixed, 99));
  REQUIRE_FALSE(isGenericTargetSupported(withoutTarget, 0));

  REQUIRE(TestContext::getEnvVar("ZOF_CPU_DEVICES") == "vesk411:retry+,vesk106");
  REQUIRE(isGenericTargetSupported(nullptr, 0));
  REQUIRE_FALSE(isGenericTargetSupported(nullptr, 1));
  // Indices outside the two listed devices are refused and must set zofErrorInvalidDevice as the
  // last error, which the next line reads.
  const int refused = GENERATE(-1, 2, 1000);
  INFO("device " << refused);
  REQUIRE_FALSE(isGenericTargetSupported(nullptr, refused));
  REQUIRE(zofGetLastError() == zofErrorInvalidDevice);  // the refusal is expected
}

// A name that fills the whole field without a terminator, right before an unreadable page:
// reading past the field would fault.
TEST_CASE("Features_ArchNameIsReadWithinItsField") {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  REQUIRE(pages != MAP_FAILED);
  char* guard = static_cast<char*>(pages) + page;
  REQUIRE(mprotect(guard, page, PROT_NONE) == 0);
  constexpr size_t fieldSize = sizeof(zofDeviceProp_t::tarvArchName);
  // The field ends exactly where the guard page begins, and the memset leaves no terminator, so
  // any read past fieldSize faults.
  char* name = guard - fieldSize;
  const char prefix[] = "vesk411:";
  std::memset(name, 'x', fieldSize);
  std::memcpy(name, prefix, std::strlen(prefix));

  const bool supported = isGenericTargetSupported(name, 0);
  // Unmapping before the REQUIRE releases the pages even when the check fails, since a failed
  // REQUIRE throws.
  munmap(pages, 2 * page);
  REQUIRE(supported);
}
