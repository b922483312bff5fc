// Driver of queue_count_child: its line "init_queues=N used_queues=M" must count the hardware
// queues the platform creates, exactly: none at initialisation (a device makes its four when it is
// first used) and four after the launch, which uses device 0 only. Besides the create-queue
// requests the runtime asks the compute driver's version, which a child must not count.
#include <catch2/catch_test_macros.hpp>
#include <optional>
#include <string>

#include "child_run.h"
#include "zof/zof_runtime.h"

using zof::drivers::ChildRun;
using zof::drivers::RunChild;

namespace {

const std::string kChild = ZOF_CHILD_PROGRAM;
const std::string kEveryRequestChild = ZOF_MISCOUNTING_CHILD_PROGRAM;
const std::string kCounts = "init_queues=0 used_queues=4\n";

const std::string kOneDevice = "vesk411";
const std::string kThreeDevices = "vesk411,vesk411,vesk411";

// With `visible` unset every configured device is visible.
ChildRun RunWithDevices(const std::string& program, const std::string& devices,
                        std::optional<std::string> visible = std::nullopt) {
  return RunChild(program, {}, {{"ZOF_CPU_DEVICES", devices}, {"ZOF_VISIBLE_DEVICES", visible}});
}

}  // namespace

TEST_CASE("The child counts the four hardware queues of the one device it uses") {
  for (const std::string& devices : {kOneDevice, kThreeDevices}) {
    CAPTURE(devices);
    const ChildRun run = RunWithDevices(kChild, devices);
    CHECK(run.status == 0);
    CHECK(run.out == kCounts);
    CHECK(run.err.empty());
  }
}

TEST_CASE("A child that counts every request of the runtime gets other numbers") {
  // The version query comes with the first device start, before the create-queue requests.
  const ChildRun run = RunWithDevices(kEveryRequestChild, kOneDevice);
  CHECK(run.status == 0);
  CHECK(run.out == "init_queues=0 used_queues=5\n");
  CHECK(run.err.empty());
}

TEST_CASE("Without a device initialisation fails: status 1 and no count line") {
  const ChildRun run = RunWithDevices(kChild, kThreeDevices, "");
  CHECK(run.status == 1);
  CHECK(run.out.empty());
  CHECK(run.err == std::string("zofInit(0) failed: ") + zofGetErrorString(zofErrorNoDevice) + "\n");
}
