/*
 * Holds per-level test parameters copied out of TestParameters::initializeLevelParameters(), one
 * map per parameter, each keyed by level name. initialize() fills the maps and must run before
 * loadLevelConfig(), which records the active level and logs a summary of it. clear() empties
 * everything when the run ends.
 */
#include "zof_test_params.h"

#include "zof_test_context.h"

void TestParameterStore::initialize() {
  const std::map<std::string, TestParameters::LevelParameters> allParams =
      TestParameters::initializeLevelParameters();
  // Each level's fields are spread over the per-parameter maps, so all maps share the same set of
  // level keys.
  for (const auto& [level, params] : allParams) {
    levelMemorySizes[level] = params.memory_sizes;
    levelBlockSizes[level] = params.block_sizes;
    levelIterations[level] = params.iterations;
    levelWarmups[level] = params.warmups;
    levelCgIterations[level] = params.cg_iterations;
    levelMathAccuracyIterations[level] = params.math_accuracy_iterations;
    levelMathAccuracyMaxMemoryPercentage[level] = params.math_accuracy_max_memory_percentage;
    levelMathMaxMemory[level] = params.math_max_memory;
    levelMathReductionFactor[level] = params.math_reduction_factor;
    TEST_LOG("[TestParameterStore] %s: %zu memory sizes, %zu block sizes, %d iterations\n",
             level.c_str(), params.memory_sizes.size(), params.block_sizes.size(),
             params.iterations);
  }
  TEST_LOG("[TestParameterStore] Initialization complete - %zu levels loaded\n", allParams.size());
}

void TestParameterStore::loadLevelConfig(const std::string& level) {
  // The level is stored before the lookup, so even an unknown level becomes current; isQuickLevel
  // compares against this value.
  currentTestLevel = level;
  const auto memorySizes = levelMemorySizes.find(level);
  if (memorySizes == levelMemorySizes.end()) {
    TEST_LOG("[TestParameterStore] Warning: Level '%s' not found, using defaults\n", level.c_str());
    return;
  }
  const std::vector<size_t>& memory = memorySizes->second;
  // at() cannot throw here: initialize() fills the block-size map for every level that has memory
  // sizes.
  const std::vector<int>& blocks = levelBlockSizes.at(level);

  TEST_LOG("[TestParameterStore] Activating level: %s\n", level.c_str());
  if (!memory.empty()) {
    // The first and last entries of each list are logged as its bounds.
    TEST_LOG("[TestParameterStore]   Memory sizes: %zu (%zu bytes to %zu bytes)\n", memory.size(),
             memory.front(), memory.back());
  } else {
    TEST_LOG("[TestParameterStore]   Memory sizes: 0 (empty)\n%s", "");
  }
  if (!blocks.empty()) {
    TEST_LOG("[TestParameterStore]   Block sizes: %zu (%d to %d)\n", blocks.size(), blocks.front(),
             blocks.back());
  } else {
    TEST_LOG("[TestParameterStore]   Block sizes: 0 (empty)\n%s", "");
  }
  // Looked up with find, so a missing entry only skips this log line.
  const auto iterations = levelIterations.find(level);
  if (iterations != levelIterations.end()) {
    TEST_LOG("[TestParameterStore]   Iterations: %d\n", iterations->second);
  }
}

// Also resets the current level, so isQuickLevel is false until a level is loaded again.
void TestParameterStore::clear() {
  currentTestLevel.clear();
  levelMemorySizes.clear();
  levelBlockSizes.clear();
  levelIterations.clear();
  levelWarmups.clear();
  levelCgIterations.clear();
  levelMathAccuracyIterations.clear();
  levelMathAccuracyMaxMemoryPercentage.clear();
  levelMathMaxMemory.clear();
  levelMathReductionFactor.clear();
}
