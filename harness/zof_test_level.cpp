/*
 * Turns the ZOF_TEST_LEVEL value into the level whose parameters the run uses. An unset or empty
 * value keeps the LevelResolution defaults. A supported level name is taken as it is. A test
 * category name becomes level_N for the highest number in its set, if that level is supported.
 * Anything else leaves an error that lists the accepted levels and categories; describe() gives
 * the log line for a resolution.
 */
#include "zof_test_level.h"

#include <algorithm>
#include <map>
#include <vector>

#include "zof_test_parameters.h"

namespace ZofTestLevel {
namespace {

// Joins the names with ", "; an empty range gives an empty string.
template <class Range, class Name>
std::string joinNames(const Range& range, Name name) {
  std::string joined;
  for (const auto& item : range) {
    if (!joined.empty()) joined += ", ";
    joined += name(item);
  }
  return joined;
}

}  // namespace

std::string LevelResolution::describe() const {
  std::string text = "[Test Level] Parameters from ";
  text += source == LevelSource::kEnvironment ? "ZOF_TEST_LEVEL" : "default";
  text += ": " + level;
  if (!category.empty()) text += " (category " + category + ")";
  return text;
}

bool isSupportedLevel(const std::string& level) {
  return std::any_of(std::begin(kSupportedLevels), std::end(kSupportedLevels),
                     [&](const char* supported) { return level == supported; });
}

LevelResolution resolveLevel(const char* envLevel) {
  LevelResolution resolution;
  // An unset or empty variable is not an error and keeps the default level.
  if (envLevel == nullptr || envLevel[0] == '\0') return resolution;

  const std::string value(envLevel);
  if (isSupportedLevel(value)) {
    resolution.level = value;
    resolution.source = LevelSource::kEnvironment;
    return resolution;
  }

  // A category stands for the highest level of its set.
  static const std::map<std::string, std::vector<int>> categories =
      TestCategories::initializeTestCategories();
  const auto found = categories.find(value);
  if (found != categories.end() && !found->second.empty()) {
    // A category with the set {0, 2, 1} resolves to "level_2".
    const int highest = *std::max_element(found->second.begin(), found->second.end());
    const std::string level = "level_" + std::to_string(highest);
    if (isSupportedLevel(level)) {
      resolution.level = level;
      resolution.source = LevelSource::kEnvironment;
      resolution.category = value;
      return resolution;
    }
  }

  resolution.error = "ZOF_TEST_LEVEL='" + value +
                     "' is not a supported level; expected exactly one of " +
                     joinNames(kSupportedLevels, [](const char* level) { return level; });
  // Categories are listed only when any exist, keeping the error message free of an empty list.
  if (!categories.empty()) {
    resolution.error += ", or a test category: " +
                        joinNames(categories, [](const auto& entry) { return entry.first; });
  }
  return resolution;
}

}  // namespace ZofTestLevel
