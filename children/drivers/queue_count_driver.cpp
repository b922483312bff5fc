// Driver of queue_count_child: its line "init_queues=N used_queues=M" must count the hardware
// queues the platform creates. Every device creates the same number of queues, either all at
// initialisation or each when it is first used; the child's launch uses device 0 only.
#include <catch2/catch_test_macros.hpp>
#include <cstdio>
#include <string>

#include "child_run.h"

using zof::drivers::RunChild;

namespace {

const std::string kChild = ZOF_CHILD_PROGRAM;

struct Counts {
  int init = -1;
  int used = -1;
};

Counts CountWithDevices(const std::string& devices) {
  const zof::drivers::ChildRun run =
      RunChild(kChild, {}, {{"ZOF_CPU_DEVICES", devices}, {"ZOF_VISIBLE_DEVICES", std::nullopt}});
  INFO(run.out << run.err);
  REQUIRE(run.status == 0);
  REQUIRE(run.err.empty());
  Counts counts;
  REQUIRE(std::sscanf(run.out.c_str(), "init_queues=%d used_queues=%d", &counts.init,
                      &counts.used) == 2);
  // Read back and written again: the line must be exactly this, digits only.
  REQUIRE(run.out == "init_queues=" + std::to_string(counts.init) +
                         " used_queues=" + std::to_string(counts.used) + "\n");
  CHECK(counts.used >= counts.init);
  CHECK(counts.used >= 1);
  return counts;
}

}  // namespace

TEST_CASE("The child counts every hardware queue the platform creates") {
  const Counts one = CountWithDevices("vesk411");
  const Counts three = CountWithDevices("vesk411,vesk411,vesk411");
  const int perDevice = one.used;  // one device, used: all its queues exist
  REQUIRE(perDevice >= 1);
  CAPTURE(perDevice, one.init, three.init, three.used);
  if (one.init == 0) {
    // Created at first use: three devices initialised, one of them used.
    CHECK(three.init == 0);
    CHECK(three.used == perDevice);
  } else {
    // Created at initialisation: nothing more at the launch.
    CHECK(one.init == perDevice);
    CHECK(three.init == 3 * perDevice);
    CHECK(three.used == three.init);
  }
}
