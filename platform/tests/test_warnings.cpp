// What the runtime reports on standard error: settings it ignores in part or whole (a device
// entry refused as zofcc refuses the same processor name), and a graph dump it cannot write.
// Each case runs in a child with its own settings.
#include <unistd.h>

#include <algorithm>
#include <catch2/catch_test_macros.hpp>
#include <catch2/matchers/catch_matchers_string.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "driver_test_support.h"
#include "zof/zof_runtime.h"

namespace fs = std::filesystem;
using namespace zof::test;

// The child calls the runtime twice and returns 0. Its whole standard-error output must equal the
// case's text exactly, so "" checks that nothing was reported, and a line printed on both calls
// would show up doubled.
TEST_CASE("Settings that are ignored in part or whole are reported once, one line each") {
  // Shared tail for an empty entry, which both "vesk411,,…" and the trailing comma of "vesk411,"
  // produce. Together with the prefix it forms one warning line.
  const std::string emptyEntry =
      ": unknown processor '' (expected a known processor name such as vesk411)\n";
  // The cases fix the bounds as inclusive: 3 and 6 pass silently, while 2, 7 and 64 each warn.
  const std::string streamsRange =
      " is outside 3 to 6, the range the suite's graph tests are written for\n";
  struct Case {
    Environment settings;
    std::string warnings;
  };
  // The device count differs by case. Without ZOF_CPU_DEVICES the messages count 2 configured
  // devices; with three entries they count 3. In "1,7,0,junk" the 1 is kept and 7 is past the last
  // ordinal 2, so the report starts at '7'. In "1,1" the second 1 is the duplicate it starts from.
  const Case cases[] = {
      {{}, ""},
      {{{"ZOF_CPU_DEVICES", "vesk411,,vesk999:retry+,vesk106:BAD"}},
       "zof: ignoring ZOF_CPU_DEVICES entry ''" + emptyEntry +
           "zof: ignoring ZOF_CPU_DEVICES entry 'vesk999:retry+': unknown processor 'vesk999' "
           "(expected a known processor name such as vesk411)\n"
           "zof: ignoring ZOF_CPU_DEVICES entry 'vesk106:BAD': malformed feature 'BAD' (expected "
           "lower-case letters or digits followed by + or -)\n"},
      {{{"ZOF_CPU_DEVICES", "vesk411,"}}, "zof: ignoring ZOF_CPU_DEVICES entry ''" + emptyEntry},
      {{{"ZOF_CPU_DEVICES", "vesk101,vesk113,vesk411"}, {"ZOF_VISIBLE_DEVICES", "1,7,0,junk"}},
       "zof: ignoring ZOF_VISIBLE_DEVICES='1,7,0,junk' from entry '7' on (expected distinct "
       "ordinals of the 3 configured devices)\n"},
      {{{"ZOF_VISIBLE_DEVICES", "1,1"}},
       "zof: ignoring ZOF_VISIBLE_DEVICES='1,1' from entry '1' on (expected distinct ordinals of "
       "the 2 configured devices)\n"},
      {{{"ZOF_VISIBLE_DEVICES", "junk"}},
       "zof: ignoring ZOF_VISIBLE_DEVICES='junk' from entry 'junk' on (expected distinct "
       "ordinals of the 2 configured devices)\n"},
      {{{"ZOF_VISIBLE_DEVICES", "1,0"}}, ""},
      {{{"ZOF_VISIBLE_DEVICES", ""}}, ""},
      {{{"ZOF_CPU_GRAPH_STREAMS", "2"}}, "zof: ZOF_CPU_GRAPH_STREAMS=2" + streamsRange},
      {{{"ZOF_CPU_GRAPH_STREAMS", "3"}}, ""},
      {{{"ZOF_CPU_GRAPH_STREAMS", "6"}}, ""},
      {{{"ZOF_CPU_GRAPH_STREAMS", "7"}}, "zof: ZOF_CPU_GRAPH_STREAMS=7" + streamsRange},
      {{{"ZOF_CPU_GRAPH_STREAMS", "64"}}, "zof: ZOF_CPU_GRAPH_STREAMS=64" + streamsRange},
  };
  for (const Case& c : cases) {
    std::string settings;
    // Only for CAPTURE, so a failure names the case's variables, e.g. "ZOF_VISIBLE_DEVICES='1,1'
    // ".
    for (const auto& [name, value] : c.settings) settings += name + "='" + value + "' ";
    CAPTURE(settings);
    std::string warnings;
    // The compared value is what the lambda returns; the next test uses the same path to carry a
    // device count.
    CHECK(RunInChild(
              c.settings,
              [] {
                int count = 0;
                // The first call triggers reading and reporting the settings. A second report
                // would add lines that the exact comparison below rejects.
                zofGetDeviceCount(&count);
                zofGetDeviceCount(&count);  // settings are read once
                return 0;
              },
              &warnings) == 0);
    // Exact equality, so the order of the lines, their count and every character matter.
    CHECK(warnings == c.warnings);
  }
}

TEST_CASE("A ZOF_CPU_DEVICES entry gets the verdict zofcc gives the same processor name") {
  const std::string known = " (expected a known processor name such as vesk411)";
  const std::string feature = " (expected lower-case letters or digits followed by + or -)";
  const std::string lineBreak = "the processor name holds a line break";
  struct Case {
    std::string name;
    std::string problem;  // empty: accepted
    bool quoted = true;   // whether the messages show the name
  };
  // These cases show that names are case-sensitive and taken without trimming, that repeating a
  // feature with the same sign is accepted, and that a feature named with both + and - is refused.
  const Case cases[] = {
      {"vesk411", ""},
      {"vesk411:retry+", ""},
      {"vesk106:ecc-:retry+:retry+", ""},
      {"vesk999", "unknown processor 'vesk999'" + known},
      {"VESK411", "unknown processor 'VESK411'" + known},
      {"vesk411 ", "unknown processor 'vesk411 '" + known},
      {":retry+", "unknown processor ''" + known},
      {"vesk411:", "malformed feature ''" + feature},
      {"vesk411::retry+", "malformed feature ''" + feature},
      {"vesk411:BAD", "malformed feature 'BAD'" + feature},
      {"vesk411:retry", "malformed feature 'retry'" + feature},
      {"vesk411:+", "malformed feature '+'" + feature},
      {"vesk411:retry+:retry-", "feature 'retry' is set both on and off"},
      {"vesk411\nvesk412", lineBreak, false},
      {"vesk411:retry+\n", lineBreak, false},
      {"\nvesk999", lineBreak, false},
  };
  Workspace workspace;
  const std::string source = workspace.write("empty.cpp", "");
  // The output is removed after each driver run, so no case sees the file of the one before.
  const std::string output = workspace.path("empty.code");
  for (const Case& c : cases) {
    CAPTURE(c.name);
    // A known device first, so that a refused entry leaves one device and an accepted one two.
    std::string warnings;
    // The codes 100 and 101 can never be confused with the device counts 1 and 2 that the check
    // expects.
    const int devices = RunInChild(
        {{"ZOF_CPU_DEVICES", "vesk101," + c.name}},
        [&] {
          int count = 0;
          zofDeviceProp_t prop{};
          if (zofGetDeviceCount(&count) != zofSuccess) return 100;
          // An accepted entry must appear as ordinal 1 with its whole text, features included, as
          // tarvArchName, e.g. "vesk411:retry+".
          if (count == 2 && (zofGetDeviceProperties(&prop, 1) != zofSuccess ||
                             c.name != prop.tarvArchName))
            return 101;
          return count;
        },
        &warnings);
    // A name that cannot be shown on one line is not shown.
    const std::string entry =
        c.quoted ? "ZOF_CPU_DEVICES entry '" + c.name + "'" : "a ZOF_CPU_DEVICES entry";
    const std::string option = c.quoted ? "'--offload-arch=" + c.name + "'" : "--offload-arch";
    // Refused gives 1 (only vesk101), accepted gives 2.
    CHECK(devices == (c.problem.empty() ? 2 : 1));
    CHECK(warnings ==
          (c.problem.empty() ? "" : "zof: ignoring " + entry + ": " + c.problem + "\n"));

    // --genco compiles the empty source for the one named processor only, so the driver's verdict
    // rests on that name.
    const DriverRun run =
        RunDriver(workspace, {"--offload-arch=" + c.name, "--genco", "-o", output, source});
    // The driver exits with 1 on the same names the runtime ignores, and its message carries the
    // same problem text after its own prefix.
    CHECK(run.status == (c.problem.empty() ? 0 : 1));
    CHECK(run.errors == (c.problem.empty() ? "" : "zofcc: " + option + ": " + c.problem + "\n"));
    fs::remove(output);
  }
}

TEST_CASE("A graph dump that cannot be written is reported with the file and the reason") {
  std::string warnings;
  const int status = RunInChild(
      {{"ZOF_CPU_GRAPH_DUMP", "1"}},
      [] {
        // A working directory that no longer exists: no file can be made in it, even by root.
        char directory[] = "/tmp/zof_dump_XXXXXX";
        // chdir must come before rmdir so the process is left inside a removed directory. Setup
        // failures return 1, distinct from the runtime failures 2 to 4.
        if (mkdtemp(directory) == nullptr || chdir(directory) != 0 || rmdir(directory) != 0)
          return 1;
        zofGraph_t graph = nullptr;
        zofGraphNode_t node = nullptr;
        zofGraphExec_t exec = nullptr;
        // The smallest graph that can be launched: one empty node with no dependencies.
        if (zofGraphCreate(&graph, 0) != zofSuccess ||
            zofGraphAddEmptyNode(&node, graph, nullptr, 0) != zofSuccess ||
            zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0) != zofSuccess)
          return 2;
        // The launches themselves succeed; only the first one dumps.
        for (int launch = 0; launch < 2; ++launch)
          if (zofGraphLaunch(exec, nullptr) != zofSuccess) return 3;
        // Also the launches' completion must report success even though the dump failed.
        return zofStreamSynchronize(nullptr) == zofSuccess ? 0 : 4;
      },
      &warnings);
  // 0 means that every runtime call after setup succeeded.
  CHECK(status == 0);
  using Catch::Matchers::EndsWith;
  using Catch::Matchers::StartsWith;
  // The middle of the name (the process id in PrepareDotFile's naming) is not pinned down. The
  // reason must be the text for ENOENT, which is what creating a file in the removed directory
  // gives here.
  CHECK_THAT(warnings, StartsWith("zof: cannot write the graph dump 'graph_") &&
                           EndsWith("_dot_print_launch_1' in the working directory: " +
                                    std::string(std::strerror(ENOENT)) + "\n"));
  // Exactly one line: the second launch writes no dump and so reports nothing.
  CHECK(std::count(warnings.begin(), warnings.end(), '\n') == 1);
}
