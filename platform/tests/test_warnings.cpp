// What the runtime reports on standard error: settings it ignores in part or whole, and a graph
// dump it cannot write. Each case runs in a child with its own settings.
#include <unistd.h>

#include <algorithm>
#include <catch2/catch_test_macros.hpp>
#include <catch2/matchers/catch_matchers_string.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_process.h"
#include "zof/zof_runtime.h"

using namespace zof::test;

TEST_CASE("Settings that are ignored in part or whole are reported once, one line each") {
  const std::string deviceHint =
      " (expected a known processor name, e.g. vesk411, optionally with :feature suffixes)\n";
  const std::string streamsRange =
      " is outside 3 to 6, the range the suite's graph tests are written for\n";
  struct Case {
    Environment settings;
    std::string warnings;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"ZOF_CPU_DEVICES", "vesk411,,vesk999:retry+,vesk106"}},
       "zof: ignoring ZOF_CPU_DEVICES entry ''" + deviceHint +
           "zof: ignoring ZOF_CPU_DEVICES entry 'vesk999:retry+'" + deviceHint},
      {{{"ZOF_CPU_DEVICES", "vesk411,"}}, "zof: ignoring ZOF_CPU_DEVICES entry ''" + deviceHint},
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
    for (const auto& [name, value] : c.settings) settings += name + "='" + value + "' ";
    CAPTURE(settings);
    std::string warnings;
    CHECK(RunInChild(
              c.settings,
              [] {
                int count = 0;
                zofGetDeviceCount(&count);
                zofGetDeviceCount(&count);  // settings are read once
                return 0;
              },
              &warnings) == 0);
    CHECK(warnings == c.warnings);
  }
}

TEST_CASE("A graph dump that cannot be written is reported with the file and the reason") {
  std::string warnings;
  const int status = RunInChild(
      {{"ZOF_CPU_GRAPH_DUMP", "1"}},
      [] {
        // A working directory that no longer exists: no file can be made in it, even by root.
        char directory[] = "/tmp/zof_dump_XXXXXX";
        if (mkdtemp(directory) == nullptr || chdir(directory) != 0 || rmdir(directory) != 0)
          return 1;
        zofGraph_t graph = nullptr;
        zofGraphNode_t node = nullptr;
        zofGraphExec_t exec = nullptr;
        if (zofGraphCreate(&graph, 0) != zofSuccess ||
            zofGraphAddEmptyNode(&node, graph, nullptr, 0) != zofSuccess ||
            zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0) != zofSuccess)
          return 2;
        // The launches themselves succeed; only the first one dumps.
        for (int launch = 0; launch < 2; ++launch)
          if (zofGraphLaunch(exec, nullptr) != zofSuccess) return 3;
        return zofStreamSynchronize(nullptr) == zofSuccess ? 0 : 4;
      },
      &warnings);
  CHECK(status == 0);
  using Catch::Matchers::EndsWith;
  using Catch::Matchers::StartsWith;
  CHECK_THAT(warnings, StartsWith("zof: cannot write the graph dump 'graph_") &&
                           EndsWith("_dot_print_launch_1' in the working directory: " +
                                    std::string(std::strerror(ENOENT)) + "\n"));
  CHECK(std::count(warnings.begin(), warnings.end(), '\n') == 1);
}
