// Test levels and categories: resolves the value of ZOF_TEST_LEVEL into the level of a run.
// The resolution never aborts; the caller decides what a rejected value means.
#pragma once

#include <string>

namespace ZofTestLevel {

inline constexpr const char* kSupportedLevels[] = {"level_0", "level_1", "level_2", "level_3",
                                                   "level_4"};
inline constexpr const char* kDefaultLevel = "level_2";

enum class LevelSource : int {
  kEnvironment = 0,  // from ZOF_TEST_LEVEL, directly or through a category
  kDefault = 1,
};

struct LevelResolution {
  std::string level = kDefaultLevel;
  LevelSource source = LevelSource::kDefault;
  std::string category;  // the category named by ZOF_TEST_LEVEL, if it named one
  std::string error;     // why the value was rejected

  bool rejected() const { return !error.empty(); }
  // The log line of the outcome; a rejected value describes itself as the default.
  std::string describe() const;
};

bool isSupportedLevel(const std::string& level);
// `envLevel` is the raw value of ZOF_TEST_LEVEL, null when unset.
LevelResolution resolveLevel(const char* envLevel);

}  // namespace ZofTestLevel
