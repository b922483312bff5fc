// The graph dump: which segments, streams and levels the executor used for a launched graph, and
// when the file is written. Each case runs in a child process that meets a runtime initialised
// with the case's ZOF_CPU_GRAPH_* settings; this process never initialises the runtime.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "graph_test_support.h"
#include "zof/zof_runtime.h"

using namespace zof::test;

namespace {

// Blocks of one node, and nodes on several streams, touch the counter at the same time.
__global__ void Touch(int* p) {
  if (threadIdx.x == 0) atomicAdd(p, 1);
}

ZOF_REGISTER_KERNELS(Touch);

std::string DumpPath() { return "graph_" + std::to_string(getpid()) + "_dot_print_launch_1"; }

struct Segment {
  int number;
  int stream;
  int level;
  bool operator==(const Segment&) const = default;
};

// One graph of the dump: its label, how deep its cluster is nested, and its segments in file
// order.
struct DumpedGraph {
  unsigned id = 0;
  int depth = 0;
  std::vector<Segment> segments;
};

// A wait of one segment for another, as segment numbers: from the segment waited for to the
// waiting one.
using Edge = std::pair<int, int>;

struct Dump {
  std::vector<DumpedGraph> graphs;
  std::vector<Edge> edges;          // sorted
  std::vector<std::string> unread;  // lines the reader could not place
};

std::string Trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(' ');
  return first == std::string::npos ? "" : line.substr(first);
}

// Reads the whole dump back: the digraph, the cluster of every child graph, the label of every
// graph, every segment node (its name and its "Segment <n>\nStream: <s>\nLevel: <l>" label,
// backslash-n as two characters) and every edge. Whatever it cannot place is kept as unread.
Dump ReadDump() {
  static const std::regex kOpen(R"((digraph|subgraph) \w+ \{)");
  static const std::regex kGraphLabel(R"re(label="graph_(\d+)";)re");
  static const std::regex kSegment(
      R"re((\w+) \[(?:.*, )?label="Segment (\d+)\\nStream: (\d+)\\nLevel: (\d+)"(?:, .*)?\];)re");
  static const std::regex kEdge(R"((\w+) -> (\w+);)");
  Dump dump;
  std::map<std::string, int> numberOf;  // segment node name -> segment number
  std::vector<std::pair<std::string, std::string>> namedEdges;
  int depth = -1;  // -1 outside the digraph
  std::ifstream file(DumpPath());
  std::smatch match;
  for (std::string raw; std::getline(file, raw);) {
    const std::string line = Trimmed(raw);
    if (std::regex_match(line, match, kOpen) && (match[1] == "digraph") == (depth == -1)) {
      ++depth;
    } else if (line == "}" && depth >= 0) {
      --depth;
    } else if (std::regex_match(line, match, kGraphLabel) && depth >= 0) {
      dump.graphs.push_back({static_cast<unsigned>(std::stoul(match[1])), depth, {}});
    } else if (std::regex_match(line, match, kSegment) && !dump.graphs.empty() &&
               numberOf.emplace(match[1], std::stoi(match[2])).second) {
      dump.graphs.back().segments.push_back(
          {std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4])});
    } else if (std::regex_match(line, match, kEdge) && depth >= 0) {
      namedEdges.emplace_back(match[1], match[2]);
    } else if (!line.empty()) {
      dump.unread.push_back(raw);
    }
  }
  if (depth != -1) dump.unread.push_back("(the digraph is not closed)");
  for (const auto& [from, to] : namedEdges) {
    if (numberOf.count(from) == 0 || numberOf.count(to) == 0) {
      dump.unread.push_back(from + " -> " + to + " (an edge to an unknown segment)");
      continue;
    }
    dump.edges.emplace_back(numberOf[from], numberOf[to]);
  }
  std::sort(dump.edges.begin(), dump.edges.end());
  return dump;
}

std::string DumpText() {
  std::ifstream file(DumpPath());
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Identifiers of the graphs a test built itself: copies embedded in a launched graph must have
// identifiers of their own.
std::vector<unsigned> builtGraphIds;

zofGraph_t NewGraph() {
  zofGraph_t graph = MakeGraph();
  unsigned id = 0;
  REQUIRE(zofGraphGetId(graph, &id) == zofSuccess);
  builtGraphIds.push_back(id);
  return graph;
}

// ---------------------------------------------------------------------------------------------
// Graphs. Kernel nodes are one block of 64 threads unless said otherwise.

constexpr unsigned kBlock = 64;

zofGraphNode_t Kernel(zofGraph_t graph, const Nodes& dependencies, int* d,
                      unsigned threads = kBlock) {
  return AddKernel(graph, dependencies, KernelCall(Touch, threads, d));
}

zofGraphNode_t CopyToHost(zofGraph_t graph, const Nodes& dependencies, const int* d) {
  static int host[16];
  static int copies = 0;
  zofGraphNode_t node = nullptr;
  REQUIRE(zofGraphAddMemcpyNode1D(&node, graph, dependencies.data(), dependencies.size(),
                                  host + copies++ % 16, d, sizeof(int),
                                  zofMemcpyDeviceToHost) == zofSuccess);
  return node;
}

zofGraphNode_t NoOpHost(zofGraph_t graph, const Nodes& dependencies) {
  return AddHost(
      graph, dependencies, [](void*) {}, nullptr);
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

// A root and two leaves, each two blocks of one thread: no single-thread kernel among them.
void BuildFanOutOfOneThreadBlocks(zofGraph_t graph, int* d) {
  const auto twoBlocks = [&](const Nodes& dependencies, int* p) {
    return AddKernel(graph, dependencies, KernelCall(Touch, 1, p).grid(dim3(2)));
  };
  zofGraphNode_t root = twoBlocks({}, d);
  twoBlocks({root}, d + 1);
  twoBlocks({root}, d + 2);
}

zofGraph_t SingleKernelGraph(int* d) {
  zofGraph_t child = NewGraph();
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
  zofGraphNode_t fillA = Kernel(graph, {}, d);
  zofGraphNode_t fillB = Kernel(graph, {}, d + 1);
  NoOpHost(graph, {CopyToHost(graph, {fillA}, d), CopyToHost(graph, {fillA, fillB}, d + 1)});
}

void BuildKernelToCopy(zofGraph_t graph, int* d) { AddFillsAndCopies(graph, d); }

// The copy's first predecessor is a host node, its second a kernel.
void BuildCopyAfterHostAndKernel(zofGraph_t graph, int* d) {
  zofGraphNode_t host = NoOpHost(graph, {});
  CopyToHost(graph, {host, Kernel(graph, {}, d)}, d);
}

void BuildChildWithCopyEdge(zofGraph_t graph, int* d) {
  Kernel(graph, {}, d + 2);
  zofGraph_t child = NewGraph();
  AddFillsAndCopies(child, d);
  AddChild(graph, {}, child);
}

// producer -> [outer: [inner: two roots] -> kernel] -> consumer
void BuildNestedChildren(zofGraph_t graph, int* d) {
  zofGraph_t inner = NewGraph();
  Kernel(inner, {}, d);
  Kernel(inner, {}, d + 1);
  zofGraph_t outer = NewGraph();
  Kernel(outer, {AddChild(outer, {}, inner)}, d + 2);
  Kernel(graph, {AddChild(graph, {Kernel(graph, {}, d + 3)}, outer)}, d + 4);
}

// A join whose first predecessor is a root and whose second lies a level deeper.
void BuildJoinOfShallowAndDeep(zofGraph_t graph, int* d) {
  zofGraphNode_t shallow = Kernel(graph, {}, d);
  zofGraphNode_t fork = Kernel(graph, {}, d + 1);
  zofGraphNode_t deep = Kernel(graph, {fork}, d + 2);
  Kernel(graph, {fork}, d + 3);
  Kernel(graph, {shallow, deep}, d + 4);
}

// One graph that holds a child graph, embedded twice: each copy, and the copy of the child's own
// child, is a graph of its own.
void BuildSameChildTwice(zofGraph_t graph, int* d) {
  zofGraph_t outer = NewGraph();
  AddChild(outer, {}, SingleKernelGraph(d));
  AddChild(graph, {}, outer);
  AddChild(graph, {}, outer);
}

struct ExpectedGraph {
  int depth;
  std::vector<Segment> segments;  // {number, stream, level}
};

struct DumpCase {
  const char* name;
  Environment settings;
  void (*build)(zofGraph_t, int*);
  std::vector<ExpectedGraph> graphs;  // in file order
  std::vector<Edge> edges;            // sorted
};

const std::vector<DumpCase> kCases = {
    {"a chain is one segment", {}, BuildChain, {{0, {{0, 0, 0}}}}, {}},
    {"a diamond: the second branch takes a new stream, the join its first predecessor's",
     {},
     BuildDiamond,
     {{0, {{0, 0, 0}, {1, 0, 1}, {2, 1, 1}, {3, 0, 2}}}},
     {{0, 1}, {0, 2}, {1, 3}, {2, 3}}},
    {"eight chains go round the four streams",
     {},
     BuildEightChains,
     {{0, {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}, {4, 0, 0}, {5, 1, 0}, {6, 2, 0}, {7, 3, 0}}}},
     {}},
    {"a fan-out of eight spreads over streams 0 to 3",
     {},
     BuildFanOutOfBlocks,
     {{0,
       {{0, 0, 0},
        {1, 0, 1},
        {2, 1, 1},
        {3, 2, 1},
        {4, 3, 1},
        {5, 0, 1},
        {6, 1, 1},
        {7, 2, 1},
        {8, 3, 1}}}},
     {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}}},
    {"with one stream everything is on stream 0",
     {{"ZOF_CPU_GRAPH_STREAMS", "1"}},
     BuildFanOutOfBlocks,
     {{0,
       {{0, 0, 0},
        {1, 0, 1},
        {2, 0, 1},
        {3, 0, 1},
        {4, 0, 1},
        {5, 0, 1},
        {6, 0, 1},
        {7, 0, 1},
        {8, 0, 1}}}},
     {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}}},
    {"single-thread kernels collapse onto stream 0 in mode 1",
     {},
     BuildFanOutOfSingleThreads,
     {{0,
       {{0, 0, 0},
        {1, 0, 1},
        {2, 0, 1},
        {3, 0, 1},
        {4, 0, 1},
        {5, 0, 1},
        {6, 0, 1},
        {7, 0, 1},
        {8, 0, 1}}}},
     {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}}},
    {"single-thread kernels spread in mode 2",
     {{"ZOF_CPU_GRAPH_COLLAPSE_MODE", "2"}},
     BuildFanOutOfSingleThreads,
     {{0,
       {{0, 0, 0},
        {1, 0, 1},
        {2, 1, 1},
        {3, 2, 1},
        {4, 3, 1},
        {5, 0, 1},
        {6, 1, 1},
        {7, 2, 1},
        {8, 3, 1}}}},
     {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}}},
    {"kernels of several one-thread blocks are not single-thread kernels",
     {},
     BuildFanOutOfOneThreadBlocks,
     {{0, {{0, 0, 0}, {1, 0, 1}, {2, 1, 1}}}},
     {{0, 1}, {0, 2}}},
    {"three child-graph roots joined by one kernel take streams 0, 1 and 2",
     {},
     BuildSiblingChildren,
     {{0, {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 0, 1}}},
      {1, {{4, 0, 0}}},
      {1, {{5, 0, 0}}},
      {1, {{6, 0, 0}}}},
     {{0, 3}, {0, 4}, {1, 3}, {1, 5}, {2, 3}, {2, 6}, {4, 3}, {5, 3}, {6, 3}}},
    {"three child-graph roots with two streams take streams 0 and 1",
     {{"ZOF_CPU_GRAPH_STREAMS", "2"}},
     BuildSiblingChildren,
     {{0, {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 0, 1}}},
      {1, {{4, 0, 0}}},
      {1, {{5, 0, 0}}},
      {1, {{6, 0, 0}}}},
     {{0, 3}, {0, 4}, {1, 3}, {1, 5}, {2, 3}, {2, 6}, {4, 3}, {5, 3}, {6, 3}}},
    {"kernel-to-copy edges keep the graph on stream 0, in either collapse mode",
     {{"ZOF_CPU_GRAPH_COLLAPSE_MODE", "2"}},
     BuildKernelToCopy,
     {{0, {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}, {4, 0, 2}}}},
     {{0, 2}, {0, 3}, {1, 3}, {2, 4}, {3, 4}}},
    {"a kernel-to-copy edge counts from any predecessor of the copy, not only its first",
     {{"ZOF_CPU_GRAPH_COLLAPSE_MODE", "2"}},
     BuildCopyAfterHostAndKernel,
     {{0, {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}}}},
     {{0, 2}, {1, 2}}},
    {"a child's kernel-to-copy edge collapses the child only",
     {},
     BuildChildWithCopyEdge,
     {{0, {{0, 0, 0}, {1, 1, 0}}}, {1, {{2, 0, 0}, {3, 0, 0}, {4, 0, 1}, {5, 0, 1}, {6, 0, 2}}}},
     {{1, 2}, {1, 3}, {2, 4}, {2, 5}, {3, 5}, {4, 6}, {5, 6}}},
    {"nested children are numbered depth-first after their parent",
     {},
     BuildNestedChildren,
     {{0, {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}}, {1, {{3, 0, 0}, {4, 0, 1}}}, {2, {{5, 0, 0}, {6, 1, 0}}}},
     {{0, 1}, {1, 2}, {1, 3}, {3, 4}, {3, 5}, {3, 6}, {4, 2}, {5, 4}, {6, 4}}},
    {"a join is one level below its deepest predecessor, not its first",
     {},
     BuildJoinOfShallowAndDeep,
     {{0, {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 1}, {4, 0, 2}}}},
     {{0, 4}, {1, 2}, {1, 3}, {2, 4}}},
    {"a child graph embedded twice: sibling clusters, each copy with its own child",
     {},
     BuildSameChildTwice,
     {{0, {{0, 0, 0}, {1, 1, 0}}}, {1, {{2, 0, 0}}}, {2, {{3, 0, 0}}}, {1, {{4, 0, 0}}}, {2, {{5, 0, 0}}}},
     {{0, 2}, {1, 4}, {2, 3}, {4, 5}}},
};

std::string Describe(const std::vector<ExpectedGraph>& graphs, const std::vector<Edge>& edges) {
  std::ostringstream text;
  for (const ExpectedGraph& graph : graphs) {
    text << "graph at depth " << graph.depth << ":";
    for (const Segment& s : graph.segments)
      text << " {" << s.number << ", " << s.stream << ", " << s.level << "}";
    text << "\n";
  }
  text << "edges:";
  for (const auto& [from, to] : edges) text << " " << from << "->" << to;
  return text.str();
}

void Report(const char* what, const std::string& details) {
  std::cerr << what << "\n" << details << "\n";
}

// Reads the dump the launch of `graph` wrote and compares all of it: graphs, their nesting and
// labels, segments with their streams and levels, and edges. The launched graph's label is its
// identifier; every embedded copy has a fresh identifier of its own.
int DumpIs(zofGraph_t graph, const std::vector<ExpectedGraph>& expected,
           const std::vector<Edge>& edges) {
  const Dump dump = ReadDump();
  const std::string text = DumpText();
  std::remove(DumpPath().c_str());
  unsigned graphId = 0;
  REQUIRE(zofGraphGetId(graph, &graphId) == zofSuccess);
  std::vector<ExpectedGraph> seen;
  std::set<unsigned> ids;
  bool freshCopies = !dump.graphs.empty() && dump.graphs.front().id == graphId;
  for (const DumpedGraph& dumped : dump.graphs) {
    seen.push_back({dumped.depth, dumped.segments});
    freshCopies = freshCopies && ids.insert(dumped.id).second &&
                  (&dumped == &dump.graphs.front() ||
                   std::find(builtGraphIds.begin(), builtGraphIds.end(), dumped.id) ==
                       builtGraphIds.end());
  }
  if (!dump.unread.empty() || seen.size() != expected.size() ||
      !std::equal(seen.begin(), seen.end(), expected.begin(),
                  [](const ExpectedGraph& a, const ExpectedGraph& b) {
                    return a.depth == b.depth && a.segments == b.segments;
                  }) ||
      dump.edges != edges) {
    Report("the dump differs from the expected one:", Describe(expected, edges));
    Report("the dump was:", text);
    return 1;
  }
  if (!freshCopies) {
    Report("labels do not name the launched graph first and each copy by a fresh identifier:",
           text);
    return 1;
  }
  return 0;
}

// In the child: builds the case's graph, launches it once and compares the dump.
int DumpMatches(const DumpCase& c) {
  int* d = nullptr;
  REQUIRE(zofMalloc(&d, 16 * sizeof(int)) == zofSuccess);
  zofGraph_t graph = NewGraph();
  c.build(graph, d);
  zofGraphExec_t exec = Instantiate(graph);
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  REQUIRE(zofGraphLaunch(exec, stream) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  return DumpIs(graph, c.graphs, c.edges);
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

TEST_CASE("The dump shows the segments, streams, levels and waits the executor used") {
  for (const DumpCase& c : kCases) {
    CAPTURE(c.name);
    CHECK(InChild(c.settings, [&] { return DumpMatches(c); }) == 0);
  }
}

TEST_CASE("A child swapped into an executable graph is dumped as a copy of its own") {
  const int status = InChild({}, [] {
    int* d = nullptr;
    REQUIRE(zofMalloc(&d, 4 * sizeof(int)) == zofSuccess);
    zofGraph_t graph = NewGraph();
    zofGraphNode_t childNode = AddChild(graph, {}, SingleKernelGraph(d));
    zofGraphExec_t exec = Instantiate(graph);
    REQUIRE(zofGraphExecChildGraphNodeSetParams(exec, childNode, SingleKernelGraph(d + 1)) ==
            zofSuccess);
    REQUIRE(zofGraphLaunch(exec, nullptr) == zofSuccess);
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    return DumpIs(graph, {{0, {{0, 0, 0}}}, {1, {{1, 0, 0}}}}, {{0, 1}});
  });
  CHECK(status == 0);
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
    const Dump atLaunch = ReadDump();
    const bool writtenAtLaunch = atLaunch.graphs.size() == 1 &&
                                 atLaunch.graphs[0].segments == std::vector<Segment>{{0, 0, 0}};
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

TEST_CASE("Without ZOF_CPU_GRAPH_DUMP, or with it 0, no dump is written") {
  for (const char* value : {"", "0"}) {
    CAPTURE(value);
    const int status = InChild({{"ZOF_CPU_GRAPH_DUMP", value}}, [] {
      int* d = nullptr;
      REQUIRE(zofMalloc(&d, sizeof(int)) == zofSuccess);
      zofGraph_t graph = MakeGraph();
      BuildChain(graph, d);
      REQUIRE(zofGraphLaunch(Instantiate(graph), nullptr) == zofSuccess);
      REQUIRE(zofDeviceSynchronize() == zofSuccess);
      const bool written = DumpExists();
      std::remove(DumpPath().c_str());
      return written ? 1 : 0;
    });
    CHECK(status == 0);
  }
}
