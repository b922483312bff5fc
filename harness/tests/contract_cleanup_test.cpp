// The contract tests' clean-up list: every action runs once, the last-added first, also when
// the scope is left by an exception (as a failed assertion leaves a test case).
#include <catch2/catch_test_macros.hpp>
#include <stdexcept>
#include <vector>

#include "contract_cleanup.h"

namespace {

void FillAndLeave(std::vector<int>& ran, int actions, bool throwing) {
  zof::contract::ContractCleanup cleanup;
  for (int i = 0; i < actions; ++i) cleanup.Add([&ran, i] { ran.push_back(i); });
  if (throwing) throw std::runtime_error("assertion failed");
}

}  // namespace

TEST_CASE("ContractCleanup runs each action once, last-added first") {
  for (bool throwing : {false, true}) {
    CAPTURE(throwing);
    std::vector<int> ran;
    if (throwing)
      CHECK_THROWS(FillAndLeave(ran, 3, true));
    else
      FillAndLeave(ran, 3, false);
    CHECK(ran == std::vector<int>{2, 1, 0});
  }
  std::vector<int> none;
  FillAndLeave(none, 0, false);
  CHECK(none.empty());
}
