// Scope-bound list of the release actions of one contract test case. Each runtime object is
// registered right after its creation passed its check; leaving the scope (normally or by a
// failed assertion) releases everything created so far, the last-created first.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace zof::contract {

class ContractCleanup {
 public:
  ContractCleanup() = default;
  ContractCleanup(const ContractCleanup&) = delete;
  ContractCleanup& operator=(const ContractCleanup&) = delete;

  ~ContractCleanup() {
    for (auto action = actions_.rbegin(); action != actions_.rend(); ++action) (*action)();
  }

  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace zof::contract
