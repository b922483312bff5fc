// The process-wide store of per-level workload parameters and the level active in the run.
// Filled and activated at test-run start, emptied at test-run end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zof_test_parameters.h"

// Process-wide singleton holding one map per workload parameter, each keyed by level name. Each
// getter looks up currentTestLevel in its own map alone, so a level present in one map but absent
// from another falls back parameter by parameter, not as a whole row.
class TestParameterStore {
 public:
  // The function-local static is built on the first call, and the language makes that construction
  // thread-safe; every caller then shares this one object.
  static TestParameterStore& instance() {
    static TestParameterStore inst;
    return inst;
  }
  TestParameterStore(const TestParameterStore&) = delete;
  TestParameterStore& operator=(const TestParameterStore&) = delete;

  // Fills the maps from the generated table.
  void initialize();
  // Makes `level` the current level, also when the table lacks it.
  void loadLevelConfig(const std::string& level);
  void clear();

  // A current level that the table lacks (before activation, after clear, an unknown name)
  // answers with the defaults.
  const std::vector<size_t>& getMemorySizesForCurrentLevel() const {
    // The fallback vector is built once, on the first call, from the level_2 array, and lives
    // until process exit.
    static const std::vector<size_t> fallback(std::begin(defaultMemorySizes),
                                              std::end(defaultMemorySizes));
    return forCurrentLevel(levelMemorySizes, fallback);
  }
  const std::vector<int>& getBlockSizesForCurrentLevel() const {
    static const std::vector<int> fallback(std::begin(defaultBlockSizes),
                                           std::end(defaultBlockSizes));
    return forCurrentLevel(levelBlockSizes, fallback);
  }
  // Scalar getters return by value, copying either the map entry or the default.
  int getIterationsForCurrentLevel() const {
    return forCurrentLevel(levelIterations, defaultIterations);
  }
  int getWarmupsForCurrentLevel() const { return forCurrentLevel(levelWarmups, defaultWarmups); }
  int getCgIterationsForCurrentLevel() const {
    return forCurrentLevel(levelCgIterations, defaultCgIterations);
  }
  uint64_t getMathAccuracyIterationsForCurrentLevel() const {
    return forCurrentLevel(levelMathAccuracyIterations, defaultMathAccuracyIterations);
  }
  int getMathAccuracyMaxMemoryPercentageForCurrentLevel() const {
    return forCurrentLevel(levelMathAccuracyMaxMemoryPercentage,
                           defaultMathAccuracyMaxMemoryPercentage);
  }
  size_t getMathMaxMemoryForCurrentLevel() const {
    return forCurrentLevel(levelMathMaxMemory, defaultMathMaxMemory);
  }
  double getMathReductionFactorForCurrentLevel() const {
    return forCurrentLevel(levelMathReductionFactor, defaultMathReductionFactor);
  }

  // Public and read by every getter on each call, so writing it directly redirects all lookups
  // just as loadLevelConfig does.
  std::string currentTestLevel;
  std::map<std::string, std::vector<size_t>> levelMemorySizes;
  std::map<std::string, std::vector<int>> levelBlockSizes;
  std::map<std::string, int> levelIterations;
  std::map<std::string, int> levelWarmups;
  std::map<std::string, int> levelCgIterations;
  std::map<std::string, uint64_t> levelMathAccuracyIterations;
  std::map<std::string, int> levelMathAccuracyMaxMemoryPercentage;
  std::map<std::string, size_t> levelMathMaxMemory;
  std::map<std::string, double> levelMathReductionFactor;

 private:
  // Only instance() can construct the store; its destructor runs during static destruction at
  // exit.
  TestParameterStore() = default;
  ~TestParameterStore() = default;

  // Exact-match lookup of the current level. For example, a currentTestLevel of "level_9", or an
  // empty one before activation, finds no entry and yields `fallback`. The reference returned
  // points either into the map or at the fallback, so it stays valid only while that entry exists.
  template <class Value>
  const Value& forCurrentLevel(const std::map<std::string, Value>& column,
                               const Value& fallback) const {
    const auto found = column.find(currentTestLevel);
    return found == column.end() ? fallback : found->second;
  }

  // The defaults are the default level's row.
  static constexpr const auto& defaultMemorySizes = TestParameters::level_2_memory_sizes;
  // Every default comes from the generated level_2 row, the same level as
  // ZofTestLevel::kDefaultLevel, so an unknown level behaves like the default level.
  static constexpr const auto& defaultBlockSizes = TestParameters::level_2_block_sizes;
  static constexpr int defaultIterations = TestParameters::level_2_iterations;
  static constexpr int defaultWarmups = TestParameters::level_2_warmups;
  static constexpr int defaultCgIterations = TestParameters::level_2_cg_iterations;
  static constexpr uint64_t defaultMathAccuracyIterations =
      TestParameters::level_2_math_accuracy_iterations;
  static constexpr int defaultMathAccuracyMaxMemoryPercentage =
      TestParameters::level_2_math_accuracy_max_memory_percentage;
  static constexpr size_t defaultMathMaxMemory = TestParameters::level_2_math_max_memory;
  static constexpr double defaultMathReductionFactor =
      TestParameters::level_2_math_reduction_factor;
};
