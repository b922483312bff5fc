// Driver of shared_lock_child: with at least two devices the child ends with status 1 (success)
// and writes nothing; with one visible device, or none, it ends with status 0 and says why.
#include <catch2/catch_test_macros.hpp>
#include <string>
#include <utility>

#include "child_run.h"
#include "zof/zof_runtime.h"

using zof::drivers::RunChild;

namespace {
const std::string kChild = ZOF_CHILD_PROGRAM;
}  // namespace

TEST_CASE("One registration serves every device at the same address, twice over") {
  for (const char* devices : {"vesk411,vesk411", "vesk411,vesk411,vesk411"}) {
    CAPTURE(devices);
    const zof::drivers::ChildRun run =
        RunChild(kChild, {}, {{"ZOF_CPU_DEVICES", devices}, {"ZOF_VISIBLE_DEVICES", std::nullopt}});
    INFO(run.err);
    CHECK(run.status == 1);
    CHECK(run.err.empty());
    CHECK(run.out.empty());
  }
}

TEST_CASE("With one visible device the child fails and names the count, with none the call") {
  const std::pair<const char*, std::string> cases[] = {
      {"0", "need at least 2 visible devices, got 1\n"},
      {"", std::string("zofGetDeviceCount failed: ") + zofGetErrorString(zofErrorNoDevice) + "\n"},
  };
  for (const auto& [visible, line] : cases) {
    CAPTURE(visible);
    const zof::drivers::ChildRun run = RunChild(
        kChild, {}, {{"ZOF_CPU_DEVICES", "vesk411,vesk411"}, {"ZOF_VISIBLE_DEVICES", visible}});
    CHECK(run.status == 0);
    CHECK(run.err == line);
    CHECK(run.out.empty());
  }
}
