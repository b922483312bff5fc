// The parameter store: the generated per-level table as the store serves it, activation,
// unknown levels and clearing.
#include <algorithm>
#include <catch2/generators/catch_generators.hpp>
#include <string>
#include <vector>

#include "zof_test_common.h"
#include "zof_test_level.h"

namespace {

// The run's listener activated a level before the tests; give it back afterwards.
struct RestoreStore {
  // store must be declared before level: members are initialised in declaration order, and level
  // reads through store.
  TestParameterStore& store = TestParameterStore::instance();
  std::string level = store.currentTestLevel;
  // Clearing, initialising and loading in this order rebuilds the store with the saved level, also
  // when a failed REQUIRE leaves the test case by an exception.
  ~RestoreStore() {
    store.clear();
    store.initialize();
    store.loadLevelConfig(level);
  }
};

template <class Map>
std::vector<std::string> keysOf(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// The keys of all nine per-level maps, in a fixed order, so two snapshots can be compared as a
// whole.
std::vector<std::vector<std::string>> keysOfEveryMap(const TestParameterStore& store) {
  return {keysOf(store.levelMemorySizes),
          keysOf(store.levelBlockSizes),
          keysOf(store.levelIterations),
          keysOf(store.levelWarmups),
          keysOf(store.levelCgIterations),
          keysOf(store.levelMathAccuracyIterations),
          keysOf(store.levelMathAccuracyMaxMemoryPercentage),
          keysOf(store.levelMathMaxMemory),
          keysOf(store.levelMathReductionFactor)};
}

// One level's expected values. Lists are given by count, first and last element, which pins both
// ends once the list is checked to be sorted.
struct LevelRow {
  const char* level;
  size_t memoryCount, firstMemory, lastMemory;
  size_t blockCount;
  int firstBlock, lastBlock;
  int iterations, warmups, cgIterations;
  uint64_t mathAccuracyIterations;
  int mathAccuracyMaxMemoryPercentage;
  size_t mathMaxMemory;
  double mathReductionFactor;
};

}  // namespace

TEST_CASE("ParameterStore_ServesTheRowOfTheActiveLevel") {
  RestoreStore restore;
  const LevelRow row = GENERATE(
      LevelRow{"level_0", 3, 1024, 10485760, 2, 64, 256, 100, 10, 1, 4294967296, 80, 1073741824,
               0.1},
      LevelRow{"level_1", 7, 1024, 104857600, 6, 32, 1024, 1000, 100, 1, 4294967296, 80,
               4294967296, 0.1},
      LevelRow{"level_2", 14, 64, 2147483648, 10, 32, 1024, 5, 5, 2, 4294967296, 80, 8589934592,
               0.1},
      LevelRow{"level_3", 3, 104857600, 2147483648, 3, 256, 1024, 5, 5, 5, 4294967296, 80,
               2147483648, 100.0},
      LevelRow{"level_4", 5, 268435456, 4294967296, 3, 256, 1024, 10, 5, 5, 4294967296, 80,
               4294967296, 100.0});
  INFO("level: " << row.level);
  TestParameterStore& store = restore.store;
  // The store is cleared and rebuilt before loading, so each generated row is read from a fresh
  // table and not from the level a previous run left.
  store.clear();
  store.initialize();
  store.loadLevelConfig(row.level);

  const std::vector<std::string> levels(std::begin(ZofTestLevel::kSupportedLevels),
                                        std::end(ZofTestLevel::kSupportedLevels));
  // Vector equality also compares order, so every map must list its levels in the same order as
  // kSupportedLevels.
  for (const std::vector<std::string>& keys : keysOfEveryMap(store)) REQUIRE(keys == levels);

  REQUIRE(store.currentTestLevel == row.level);
  REQUIRE(isQuickLevel() == (std::string(row.level) == "level_0"));
  const std::vector<size_t>& memory = store.getMemorySizesForCurrentLevel();
  REQUIRE(memory.size() == row.memoryCount);
  REQUIRE(memory.front() == row.firstMemory);
  REQUIRE(memory.back() == row.lastMemory);
  // Being sorted makes front and back the smallest and largest values, which the row pins.
  REQUIRE(std::is_sorted(memory.begin(), memory.end()));
  const std::vector<int>& blocks = store.getBlockSizesForCurrentLevel();
  REQUIRE(blocks.size() == row.blockCount);
  REQUIRE(blocks.front() == row.firstBlock);
  REQUIRE(blocks.back() == row.lastBlock);
  REQUIRE(std::is_sorted(blocks.begin(), blocks.end()));
  REQUIRE(store.getIterationsForCurrentLevel() == row.iterations);
  REQUIRE(store.getWarmupsForCurrentLevel() == row.warmups);
  REQUIRE(store.getCgIterationsForCurrentLevel() == row.cgIterations);
  REQUIRE(store.getMathAccuracyIterationsForCurrentLevel() == row.mathAccuracyIterations);
  REQUIRE(store.getMathAccuracyMaxMemoryPercentageForCurrentLevel() ==
          row.mathAccuracyMaxMemoryPercentage);
  REQUIRE(store.getMathMaxMemoryForCurrentLevel() == row.mathMaxMemory);
  REQUIRE(store.getMathReductionFactorForCurrentLevel() == row.mathReductionFactor);
}

TEST_CASE("ParameterStore_UnknownLevelBecomesCurrentAndChangesNoMap") {
  RestoreStore restore;
  TestParameterStore& store = restore.store;
  // Both runs must behave the same, whether the maps are filled or left empty by the clear.
  const bool initialized = GENERATE(true, false);
  INFO("initialized before: " << initialized);
  store.clear();
  if (initialized) store.initialize();
  const auto keysBefore = keysOfEveryMap(store);

  store.loadLevelConfig("level_5");
  REQUIRE(store.currentTestLevel == "level_5");
  // Loading an unknown level may change the current name but must add no key to any map.
  REQUIRE(keysOfEveryMap(store) == keysBefore);
  REQUIRE_FALSE(isQuickLevel());
  // The default level's row stands in.
  REQUIRE(store.getMemorySizesForCurrentLevel().size() == 14);
  REQUIRE(store.getBlockSizesForCurrentLevel().size() == 10);
  REQUIRE(store.getIterationsForCurrentLevel() == 5);
  REQUIRE(store.getMathMaxMemoryForCurrentLevel() == 8589934592);
}

TEST_CASE("ParameterStore_ClearEmptiesEverything") {
  RestoreStore restore;
  TestParameterStore& store = restore.store;
  store.initialize();
  store.loadLevelConfig("level_0");
  REQUIRE(isQuickLevel());

  // After clearing, no level is current, so isQuickLevel must report false even though level_0 was
  // active.
  store.clear();
  REQUIRE(store.currentTestLevel.empty());
  for (const std::vector<std::string>& keys : keysOfEveryMap(store)) REQUIRE(keys.empty());
  REQUIRE_FALSE(isQuickLevel());
}
