// The graph dump: which segments, streams and levels the executor used for a launched graph, and
// when the file is written. Each case runs in a child process that meets a runtime initialised
// with the case's ZOF_CPU_GRAPH_* settings; this process never initialises the runtime.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "graph_test_support.h"
#include "zof/zof_runtime.h"

using namespace zof::test;

namespace {

__global__ void Touch(int* p) {
  if (threadIdx.x == 0) *p += 1;
}

ZOF_REGISTER_KERNELS(Touch);

std::string DumpPath() { return "graph_" + std::to_string(getpid()) + "_dot_print_launch_1"; }

struct Segment {
  int number;
  int stream;
  int level;
  bool operator==(const Segment&) const = default;
};
using GraphSegments = std::vector<std::vector<Segment>>;  // per graph label, in file order

struct Dump {
  std::vector<unsigned> graphIds;
  GraphSegments segments;
  bool segmentBeforeLabel = false;
};

// Consumes `prefix` and the decimal number after it from the front of `text`.
bool Take(std::string_view& text, std::string_view prefix, int* number) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return false;
  *number = std::stoi(std::string(text.substr(0, digits)));
  text.remove_prefix(digits);
  return true;
}

// The first of `read`'s results at the places in `line` where `anchor` starts.
template <class Read>
auto FindFirst(std::string_view line, std::string_view anchor, Read read) -> decltype(read(line)) {
  for (size_t at = line.find(anchor); at != std::string_view::npos;
       at = line.find(anchor, at + 1)) {
    if (auto found = read(line.substr(at))) return found;
  }
  return std::nullopt;
}

std::optional<int> FindGraphLabel(std::string_view line) {
  return FindFirst(line, "label=\"graph_", [](std::string_view rest) -> std::optional<int> {
    int id = 0;
    if (Take(rest, "label=\"graph_", &id) && rest.starts_with("\"")) return id;
    return std::nullopt;
  });
}

std::optional<Segment> FindSegment(std::string_view line) {
  return FindFirst(line, "Segment ", [](std::string_view rest) -> std::optional<Segment> {
    Segment segment{};
    if (Take(rest, "Segment ", &segment.number) && Take(rest, "\\nStream: ", &segment.stream) &&
        Take(rest, "\\nLevel: ", &segment.level)) {
      return segment;
    }
    return std::nullopt;
  });
}

// Reads the dump the way its readers do: a line holding label="graph_<digits>" opens a graph; a
// line holding Segment <n>\nStream: <s>\nLevel: <l> (backslash-n as two characters) belongs to
// the graph opened last.
Dump ReadDump() {
  Dump dump;
  std::ifstream file(DumpPath());
  for (std::string line; std::getline(file, line);) {
    if (const std::optional<int> id = FindGraphLabel(line)) {
      dump.graphIds.push_back(static_cast<unsigned>(*id));
      dump.segments.emplace_back();
    } else if (const std::optional<Segment> segment = FindSegment(line)) {
      if (dump.segments.empty()) {
        dump.segmentBeforeLabel = true;
        continue;
      }
      dump.segments.back().push_back(*segment);
    }
  }
  return dump;
}

std::string DumpText() {
  std::ifstream file(DumpPath());
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------------------------
// Graphs. Kernel nodes are one block of 64 threads unless said otherwise.

constexpr unsigned kBlock = 64;

zofGraphNode_t Kernel(zofGraph_t graph, const Nodes& dependencies, int* d,
                      unsigned threads = kBlock) {
  return AddKernel(graph, dependencies, KernelCall(Touch, threads, d));
}

void BuildChain(zofGraph_t graph, int* d) {
  Kernel(graph, {Kernel(graph, {Kernel(graph, {}, d)}, d)}, d);
}

void BuildDiamond(zofGraph_t graph, int* d) {
  zofGraphNode_t root = Kernel(graph, {}, d);
  Kernel(graph, {Kernel(graph, {root}, d), Kernel(graph, {root}, d + 1)}, d);
}

void BuildEightChains(zofGraph_t graph, int* d) {
  for (int chain = 0; chain < 8; ++chain) Kernel(graph, {Kernel(graph, {}, d + chain)}, d + chain);
}

void BuildFanOut(zofGraph_t graph, int* d, unsigned threads) {
  zofGraphNode_t root = Kernel(graph, {}, d, threads);
  for (int leaf = 1; leaf <= 8; ++leaf) Kernel(graph, {root}, d + leaf, threads);
}
void BuildFanOutOfBlocks(zofGraph_t graph, int* d) { BuildFanOut(graph, d, kBlock); }
void BuildFanOutOfSingleThreads(zofGraph_t graph, int* d) { BuildFanOut(graph, d, 1); }

zofGraph_t SingleKernelGraph(int* d) {
  zofGraph_t child = MakeGraph();
  Kernel(child, {}, d, 1);
  return child;
}

void BuildSiblingChildren(zofGraph_t graph, int* d) {
  Nodes children;
  for (int i = 0; i < 3; ++i) children.push_back(AddChild(graph, {}, SingleKernelGraph(d + i)));
  Kernel(graph, children, d + 3, 1);
}

// Two fills, a copy after each (the second also after the first fill), a host node after both.
void AddFillsAndCopies(zofGraph_t graph, int* d) {
  static int host[2];
  zofGraphNode_t fillA = Kernel(graph, {}, d);
  zofGraphNode_t fillB = Kernel(graph, {}, d + 1);
  Nodes copies(2);
  REQUIRE(zofGraphAddMemcpyNode1D(&copies[0], graph, &fillA, 1, host, d, sizeof(int),
                                  zofMemcpyDeviceToHost) == zofSuccess);
  const Nodes both{fillA, fillB};
  REQUIRE(zofGraphAddMemcpyNode1D(&copies[1], graph, both.data(), 2, host + 1, d + 1, sizeof(int),
                                  zofMemcpyDeviceToHost) == zofSuccess);
  AddHost(
      graph, copies, [](void*) {}, nullptr);
}

void BuildKernelToCopy(zofGraph_t graph, int* d) { AddFillsAndCopies(graph, d); }

void BuildChildWithCopyEdge(zofGraph_t graph, int* d) {
  Kernel(graph, {}, d + 2);
  zofGraph_t child = MakeGraph();
  AddFillsAndCopies(child, d);
  AddChild(graph, {}, child);
}

// producer -> [outer: [inner: two roots] -> kernel] -> consumer
void BuildNestedChildren(zofGraph_t graph, int* d) {
  zofGraph_t inner = MakeGraph();
  Kernel(inner, {}, d);
  Kernel(inner, {}, d + 1);
  zofGraph_t outer = MakeGraph();
  Kernel(outer, {AddChild(outer, {}, inner)}, d + 2);
  Kernel(graph, {AddChild(graph, {Kernel(graph, {}, d + 3)}, outer)}, d + 4);
}

struct DumpCase {
  const char* name;
  Environment settings;
  void (*build)(zofGraph_t, int*);
  GraphSegments expected;  // {number, stream, level} per graph label
};

const std::vector<DumpCase> kCases = {
    {"a chain is one segment", {}, BuildChain, {{{0, 0, 0}}}},
    {"a diamond: the second branch takes a new stream, the join its first predecessor's",
     {},
     BuildDiamond,
     {{{0, 0, 0}, {1, 0, 1}, {2, 1, 1}, {3, 0, 2}}}},
    {"eight chains go round the four streams",
     {},
     BuildEightChains,
     {{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 0, 0}, {5, 1, 0}, {6, 2, 0}, {7, 3, 0}}}},
    {"a fan-out of eight spreads over streams 0 to 3",
     {},
     BuildFanOutOfBlocks,
     {{{0, 0, 0},
       {1, 0, 1},
       {2, 1, 1},
       {3, 2, 1},
       {4, 3, 1},
       {5, 0, 1},
       {6, 1, 1},
       {7, 2, 1},
       {8, 3, 1}}}},
    {"with one stream everything is on stream 0",
     {{"ZOF_CPU_GRAPH_STREAMS", "1"}},
     BuildFanOutOfBlocks,
     {{{0, 0, 0},
       {1, 0, 1},
       {2, 0, 1},
       {3, 0, 1},
       {4, 0, 1},
       {5, 0, 1},
       {6, 0, 1},
       {7, 0, 1},
       {8, 0, 1}}}},
    {"single-thread kernels collapse onto stream 0 in mode 1",
     {},
     BuildFanOutOfSingleThreads,
     {{{0, 0, 0},
       {1, 0, 1},
       {2, 0, 1},
       {3, 0, 1},
       {4, 0, 1},
       {5, 0, 1},
       {6, 0, 1},
       {7, 0, 1},
       {8, 0, 1}}}},
    {"single-thread kernels spread in mode 2",
     {{"ZOF_CPU_GRAPH_COLLAPSE_MODE", "2"}},
     BuildFanOutOfSingleThreads,
     {{{0, 0, 0},
       {1, 0, 1},
       {2, 1, 1},
       {3, 2, 1},
       {4, 3, 1},
       {5, 0, 1},
       {6, 1, 1},
       {7, 2, 1},
       {8, 3, 1}}}},
    {"three child-graph roots joined by one kernel take streams 0, 1 and 2",
     {},
     BuildSiblingChildren,
     {{{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 0, 1}}, {{4, 0, 0}}, {{5, 0, 0}}, {{6, 0, 0}}}},
    {"three child-graph roots with two streams take streams 0 and 1",
     {{"ZOF_CPU_GRAPH_STREAMS", "2"}},
     BuildSiblingChildren,
     {{{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 1}}, {{4, 0, 0}}, {{5, 0, 0}}, {{6, 0, 0}}}},
    {"kernel-to-copy edges keep the graph on stream 0, in either collapse mode",
     {{"ZOF_CPU_GRAPH_COLLAPSE_MODE", "2"}},
     BuildKernelToCopy,
     {{{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}, {4, 0, 2}}}},
    {"a child's kernel-to-copy edge collapses the child only",
     {},
     BuildChildWithCopyEdge,
     {{{0, 0, 0}, {1, 1, 0}}, {{2, 0, 0}, {3, 0, 0}, {4, 0, 1}, {5, 0, 1}, {6, 0, 2}}}},
    {"nested children are numbered depth-first after their parent",
     {},
     BuildNestedChildren,
     {{{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}, {{3, 0, 0}, {4, 0, 1}}, {{5, 0, 0}, {6, 1, 0}}}},
};

void Report(const char* what, const std::string& details) {
  std::cerr << what << "\n" << details << "\n";
}

// In the child: builds the case's graph, launches it once and compares the dump.
int DumpMatches(const DumpCase& c) {
  int* d = nullptr;
  REQUIRE(zofMalloc(&d, 16 * sizeof(int)) == zofSuccess);
  zofGraph_t graph = MakeGraph();
  c.build(graph, d);
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);

  const Dump dump = ReadDump();
  const std::string text = DumpText();
  std::remove(DumpPath().c_str());
  unsigned graphId = 0;
  REQUIRE(zofGraphGetId(graph, &graphId) == zofSuccess);
  const std::set<unsigned> distinctIds(dump.graphIds.begin(), dump.graphIds.end());
  if (dump.segments != c.expected || dump.segmentBeforeLabel) {
    Report("segments differ from the expected ones; the dump was:", text);
    return 1;
  }
  if (dump.graphIds.front() != graphId || distinctIds.size() != dump.graphIds.size()) {
    Report("graph labels do not name the launched graph first and each graph once:", text);
    return 1;
  }
  return 0;
}

// Runs `body` in a child process with the dump switched on and `settings` applied on top.
int InChild(const Environment& settings, const std::function<int()>& body) {
  Environment environment{{"ZOF_CPU_GRAPH_DUMP", "1"}};
  environment.insert(environment.end(), settings.begin(), settings.end());
  return RunInChild(environment, [&] {
    try {
      return body();
    } catch (...) {  // a failed REQUIRE in the child
      return 2;
    }
  });
}

bool DumpExists() { return std::filesystem::exists(DumpPath()); }

}  // namespace

TEST_CASE("The dump shows the stream and level of every segment the executor ran") {
  for (const DumpCase& c : kCases) {
    CAPTURE(c.name);
    CHECK(InChild(c.settings, [&] { return DumpMatches(c); }) == 0);
  }
}

TEST_CASE("The first launch of each executable graph writes the dump before the call returns") {
  const int status = InChild({}, [] {
    int* d = nullptr;
    REQUIRE(zofMalloc(&d, sizeof(int)) == zofSuccess);
    zofGraph_t graph = MakeGraph();
    BuildChain(graph, d);
    zofGraphExec_t first = Instantiate(graph);
    zofStream_t stream = nullptr;
    REQUIRE(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking) == zofSuccess);
    StreamGate gate;
    gate.hold(stream);
    REQUIRE(zofGraphLaunch(first, stream) == zofSuccess);
    const bool writtenAtLaunch = ReadDump().segments == GraphSegments{{{0, 0, 0}}};
    gate.open();
    REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
    std::remove(DumpPath().c_str());

    REQUIRE(zofGraphLaunch(first, stream) == zofSuccess);
    REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
    const bool notRewritten = !DumpExists();
    REQUIRE(zofGraphLaunch(Instantiate(graph), stream) == zofSuccess);
    const bool writtenForSecond = DumpExists();
    std::remove(DumpPath().c_str());
    return writtenAtLaunch && notRewritten && writtenForSecond ? 0 : 1;
  });
  CHECK(status == 0);
}

TEST_CASE("Without ZOF_CPU_GRAPH_DUMP no dump is written") {
  const int status = InChild({{"ZOF_CPU_GRAPH_DUMP", ""}}, [] {
    int* d = nullptr;
    REQUIRE(zofMalloc(&d, sizeof(int)) == zofSuccess);
    zofGraph_t graph = MakeGraph();
    BuildChain(graph, d);
    REQUIRE(zofGraphLaunch(Instantiate(graph), nullptr) == zofSuccess);
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    return DumpExists() ? 1 : 0;
  });
  CHECK(status == 0);
}
