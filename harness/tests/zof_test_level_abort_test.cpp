/*
 * Holds one test case that fails whenever it is run.
 */
#include <catch2/catch_test_macros.hpp>

TEST_CASE("LevelAbort_MustNotRun", "") { FAIL("LevelAbort_MustNotRun ran"); }
