// Driver of null_stream_fence_child: reads the runtime's packet trace (ZOF_CPU_PACKET_TRACE) of
// the work between the child's region markers. Instantiating a graph must add nothing to the
// packets of unrelated work, and a graph's copy from non-coherent host memory must carry a
// system-scope fence. Without the trace the child writes its two markers and nothing else; a
// failed call ends it at once with its one line.
#include <catch2/catch_test_macros.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_run.h"
#include "zof/zof_runtime.h"

using zof::drivers::ChildRun;
using zof::drivers::RunChild;

namespace {

const std::string kChild = ZOF_CHILD_PROGRAM;
const std::string kBegin = "ZOF_TEST_AQL_REGION_BEGIN:workload";
const std::string kEnd = "ZOF_TEST_AQL_REGION_END:workload";
const std::string kPacket = "zof packet: ";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The packet lines between the markers of a traced run that succeeded; every line of its
// standard error is a marker or a packet line.
std::vector<std::string> TracedRegion(const std::string& scenario) {
  const ChildRun run = RunChild(kChild, {scenario}, {{"ZOF_CPU_PACKET_TRACE", "1"}});
  INFO(run.err);
  REQUIRE(run.status == 0);
  REQUIRE(run.out.empty());
  std::vector<std::string> region;
  int markers = 0;
  for (const std::string& line : Lines(run.err)) {
    if (line == kBegin || line == kEnd) {
      REQUIRE(markers == (line == kBegin ? 0 : 1));
      ++markers;
    } else {
      REQUIRE(line.starts_with(kPacket));
      if (markers == 1) region.push_back(line);
    }
  }
  REQUIRE(markers == 2);
  return region;
}

bool IsKernel(const std::string& line) { return line.starts_with(kPacket + "kernel "); }

}  // namespace

TEST_CASE("Instantiating a graph adds nothing to the packets of unrelated work") {
  const std::vector<std::string> withoutGraph = TracedRegion("nograph");
  const std::vector<std::string> withGraph = TracedRegion("graph");
  // The region holds the two kernels of one stream, and nothing that waits for other queues.
  REQUIRE(withoutGraph.size() == 2);
  CHECK(IsKernel(withoutGraph[0]));
  CHECK(withoutGraph[0] == withoutGraph[1]);
  CHECK(withGraph == withoutGraph);
}

TEST_CASE("A graph's copy from non-coherent host memory carries a system-scope fence") {
  const std::vector<std::string> region = TracedRegion("captured_system_scope");
  CAPTURE(region);
  bool systemScopeCopy = false;
  for (const std::string& line : region)
    systemScopeCopy = systemScopeCopy || (line.starts_with(kPacket + "copy ") &&
                                          line.find("acquire=system") != std::string::npos);
  CHECK(systemScopeCopy);
}

TEST_CASE("Without the trace each scenario writes exactly its two markers") {
  for (const char* trace : {"", "0"}) {
    for (const char* scenario : {"graph", "nograph", "captured_system_scope"}) {
      CAPTURE(trace, scenario);
      zof::drivers::EnvironmentChanges changes{{"ZOF_CPU_PACKET_TRACE", std::nullopt}};
      if (*trace != '\0') changes = {{"ZOF_CPU_PACKET_TRACE", trace}};
      const ChildRun run = RunChild(kChild, {scenario}, changes);
      CHECK(run.status == 0);
      CHECK(run.out.empty());
      CHECK(run.err == kBegin + "\n" + kEnd + "\n");
    }
  }
}

TEST_CASE("Without a device the first call fails, and the child says where and stops") {
  const std::string failed = std::string(" failed: ") + zofGetErrorString(zofErrorNoDevice) + "\n";
  const std::string source = ZOF_CHILD_SOURCE;
  const std::string mallocLine = source + ":" + std::to_string(ZOF_CHILD_MALLOC_LINE) +
                                 ": zofMalloc(&buffer, sizeof(float))" + failed;
  const std::string hostMallocLine =
      source + ":" + std::to_string(ZOF_CHILD_HOST_MALLOC_LINE) +
      ": zofHostMalloc(&host, kCopyBytes, zofHostMallocNonCoherent)" + failed;
  const std::pair<const char*, std::string> cases[] = {
      {"graph", mallocLine},
      {"nograph", mallocLine},
      {"captured_system_scope", hostMallocLine},
  };
  for (const auto& [scenario, line] : cases) {
    CAPTURE(scenario);
    const ChildRun run = RunChild(kChild, {scenario}, {{"ZOF_VISIBLE_DEVICES", ""}});
    CHECK(run.status == 1);
    CHECK(run.out.empty());
    CHECK(run.err == line);
  }
}

TEST_CASE("Wrong command lines give the usage or unknown-scenario line") {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string usage = "usage: " + kChild + " <scenario>\n";
  const Case cases[] = {
      {{}, usage},
      {{"graph", "nograph"}, usage},
      {{"Graph"}, "unknown graph-fence scenario: Graph\n"},
      {{"graph "}, "unknown graph-fence scenario: graph \n"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.args);
    const ChildRun run = RunChild(kChild, c.args, {{"ZOF_CPU_PACKET_TRACE", "1"}});
    CHECK(run.status == 1);
    CHECK(run.out.empty());
    CHECK(run.err == c.line);
  }
}
