// Test-level resolution, one input value at a time; values are passed as arguments, so the
// ZOF_TEST_LEVEL of the run does not matter.
#include <algorithm>
#include <catch2/catch_test_macros.hpp>
#include <string>

#include "zof_test_level.h"
#include "zof_test_parameters.h"

using ZofTestLevel::LevelResolution;
using ZofTestLevel::LevelSource;

TEST_CASE("LevelResolve_DefaultsWhenUnset", "") {
  // With no value, the default level is used and the source says so.
  const LevelResolution resolution = ZofTestLevel::resolveLevel(nullptr);
  REQUIRE(resolution.level == ZofTestLevel::kDefaultLevel);
  REQUIRE(resolution.source == LevelSource::kDefault);
  REQUIRE_FALSE(resolution.rejected());
}

TEST_CASE("LevelResolve_EmptyEnvironmentIsTreatedAsUnset", "") {
  // An empty value counts as unset, not as a rejected value.
  const LevelResolution resolution = ZofTestLevel::resolveLevel("");
  REQUIRE(resolution.level == ZofTestLevel::kDefaultLevel);
  REQUIRE(resolution.source == LevelSource::kDefault);
  REQUIRE_FALSE(resolution.rejected());
}

TEST_CASE("LevelResolve_EnvironmentSetsEverySupportedLevel", "") {
  // Each supported level name is taken as itself, from the environment, with no category.
  for (const char* supported : ZofTestLevel::kSupportedLevels) {
    const LevelResolution resolution = ZofTestLevel::resolveLevel(supported);
    REQUIRE(resolution.level == supported);
    REQUIRE(resolution.source == LevelSource::kEnvironment);
    REQUIRE(resolution.category.empty());
    REQUIRE_FALSE(resolution.rejected());
  }
}

// A category resolves to level_ followed by its largest level number; a category with levels 0 and
// 2 gives "level_2".
TEST_CASE("LevelResolve_EveryCategoryUsesItsHighestLevel", "") {
  const auto categories = TestCategories::initializeTestCategories();
  REQUIRE_FALSE(categories.empty());
  for (const auto& [name, levels] : categories) {
    INFO("category: " << name);
    const LevelResolution resolution = ZofTestLevel::resolveLevel(name.c_str());
    REQUIRE_FALSE(resolution.rejected());
    REQUIRE(resolution.source == LevelSource::kEnvironment);
    REQUIRE(resolution.category == name);
    REQUIRE(resolution.level ==
            "level_" + std::to_string(*std::max_element(levels.begin(), levels.end())));
  }
}

TEST_CASE("LevelResolve_QuickIsLevelZero", "") {
  // "quick" must resolve to level_0.
  REQUIRE(ZofTestLevel::resolveLevel("quick").level == "level_0");
}

TEST_CASE("LevelResolve_ListIsRejected", "") {
  // Exactly one value is accepted; lists, "~" exclusions and bracketed tags are all refused.
  REQUIRE(ZofTestLevel::resolveLevel("level_0,level_2").rejected());
  REQUIRE(ZofTestLevel::resolveLevel("quick,full").rejected());
}

TEST_CASE("LevelResolve_ExclusionIsRejected", "") {
  REQUIRE(ZofTestLevel::resolveLevel("~level_4").rejected());
  REQUIRE(ZofTestLevel::resolveLevel("~quick").rejected());
}

TEST_CASE("LevelResolve_BracketedTagIsRejected", "") {
  REQUIRE(ZofTestLevel::resolveLevel("[level_0]").rejected());
  REQUIRE(ZofTestLevel::resolveLevel("[quick]").rejected());
}

TEST_CASE("LevelResolve_UnsupportedLevelIsRejected", "") {
  // A name shaped like a level but not among the supported ones is refused.
  REQUIRE(ZofTestLevel::resolveLevel("level_5").rejected());
}

TEST_CASE("LevelResolve_UnknownCategoryIsRejected", "") {
  REQUIRE(ZofTestLevel::resolveLevel("nightly").rejected());
}

TEST_CASE("LevelResolve_GarbageIsRejected", "") {
  // The match is exact: a changed case, a leading space or extra trailing characters are refused.
  REQUIRE(ZofTestLevel::resolveLevel("not_a_level").rejected());
  REQUIRE(ZofTestLevel::resolveLevel("level_2x").rejected());
  REQUIRE(ZofTestLevel::resolveLevel(" level_2").rejected());
  REQUIRE(ZofTestLevel::resolveLevel("LEVEL_2").rejected());
  REQUIRE(ZofTestLevel::resolveLevel("QUICK").rejected());
}

// A rejection still gives a usable resolution: the default level and source, with a message that
// quotes the value and lists the levels, then the categories.
TEST_CASE("LevelResolve_RejectionKeepsTheDefaultAndNamesTheValue", "") {
  const LevelResolution resolution = ZofTestLevel::resolveLevel("level_0,level_2");
  REQUIRE(resolution.level == ZofTestLevel::kDefaultLevel);
  REQUIRE(resolution.source == LevelSource::kDefault);
  REQUIRE(resolution.error.rfind(
              "ZOF_TEST_LEVEL='level_0,level_2' is not a supported level; expected exactly one of "
              "level_0, level_1, level_2, level_3, level_4, or a test category: ",
              0) == 0);
  // The categories come after the colon, and "quick" is among them.
  REQUIRE(resolution.error.find("quick") != std::string::npos);
}

TEST_CASE("LevelDescribe_ReportsSourceAndLevel", "") {
  // The category is shown in parentheses only when the level came from one; the unset case shows
  // the default is level_2.
  REQUIRE(ZofTestLevel::resolveLevel("level_1").describe() ==
          "[Test Level] Parameters from ZOF_TEST_LEVEL: level_1");
  REQUIRE(ZofTestLevel::resolveLevel("quick").describe() ==
          "[Test Level] Parameters from ZOF_TEST_LEVEL: level_0 (category quick)");
  REQUIRE(ZofTestLevel::resolveLevel(nullptr).describe() ==
          "[Test Level] Parameters from default: level_2");
}

TEST_CASE("LevelSupport_KnownAndUnknown", "") {
  // Only level names count as supported; a category name or the empty string does not.
  REQUIRE(ZofTestLevel::isSupportedLevel("level_0"));
  REQUIRE(ZofTestLevel::isSupportedLevel("level_4"));
  REQUIRE_FALSE(ZofTestLevel::isSupportedLevel("level_5"));
  REQUIRE_FALSE(ZofTestLevel::isSupportedLevel("quick"));
  REQUIRE_FALSE(ZofTestLevel::isSupportedLevel(""));
}
