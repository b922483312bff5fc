// Identifier queries on graphs, executable graphs and graph nodes: null arguments are rejected,
// and an object keeps its identifier while distinct live objects of one kind get distinct ones.
#include <catch2/catch_test_macros.hpp>

#include "contract_cleanup.h"
#include "zof_test_common.h"
#include "zof_test_context.h"

namespace {
// Shared by every case here, so a Catch2 tag filter selects or skips them all together.
constexpr const char* kTags =
    "[graph_id][P0][level_0][quick][standard][comprehensive][full][contract][vesk101]";
}  // namespace

// Each rejected call has only one null argument, and the other is a real object: the graph with
// one empty node. The error therefore comes from that null alone.
TEST_CASE("Contract_GraphId_ZofGraphNodeGetLocalId_NullArguments_ReturnInvalidValue", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t graph = nullptr;
  zofGraphNode_t node = nullptr;
  unsigned int node_id = 0;

  ZOF_CHECK(zofGraphCreate(&graph, 0));
  cleanup.Add([graph] { zofGraphDestroy(graph); });
  // The node exists only so that the second call passes a real node next to the null output
  // pointer.
  ZOF_CHECK(zofGraphAddEmptyNode(&node, graph, nullptr, 0));

  REQUIRE(zofGraphNodeGetLocalId(nullptr, &node_id) == zofErrorInvalidValue);
  // Reading the last error right after each deliberately rejected call clears it, so the expected
  // failure is not left behind for the harness's strict last-error check that main applies after
  // the run.
  zofGetLastError();
  REQUIRE(zofGraphNodeGetLocalId(node, nullptr) == zofErrorInvalidValue);
  zofGetLastError();
}

// Same shape as the local-id case, but the tools identifier is read into an unsigned long long
// rather than an unsigned int.
TEST_CASE("Contract_GraphId_ZofGraphNodeGetToolsId_NullArguments_ReturnInvalidValue", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t graph = nullptr;
  zofGraphNode_t node = nullptr;
  unsigned long long tools_id = 0;

  ZOF_CHECK(zofGraphCreate(&graph, 0));
  cleanup.Add([graph] { zofGraphDestroy(graph); });
  ZOF_CHECK(zofGraphAddEmptyNode(&node, graph, nullptr, 0));

  REQUIRE(zofGraphNodeGetToolsId(nullptr, &tools_id) == zofErrorInvalidValue);
  zofGetLastError();
  REQUIRE(zofGraphNodeGetToolsId(node, nullptr) == zofErrorInvalidValue);
  zofGetLastError();
}

// A graph identifier needs no nodes, so an empty graph is enough for the non-null argument.
TEST_CASE("Contract_GraphId_ZofGraphGetId_NullArguments_ReturnInvalidValue", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t graph = nullptr;
  unsigned int graph_id = 0;

  ZOF_CHECK(zofGraphCreate(&graph, 0));
  cleanup.Add([graph] { zofGraphDestroy(graph); });

  REQUIRE(zofGraphGetId(nullptr, &graph_id) == zofErrorInvalidValue);
  zofGetLastError();
  REQUIRE(zofGraphGetId(graph, nullptr) == zofErrorInvalidValue);
  zofGetLastError();
}

// The graph gets an empty node before it is instantiated, and only the executable's identifier
// call is checked for null arguments.
TEST_CASE("Contract_GraphId_ZofGraphExecGetId_NullArguments_ReturnInvalidValue", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t graph = nullptr;
  zofGraphNode_t node = nullptr;
  zofGraphExec_t graph_exec = nullptr;
  unsigned int graph_id = 0;

  ZOF_CHECK(zofGraphCreate(&graph, 0));
  cleanup.Add([graph] { zofGraphDestroy(graph); });
  ZOF_CHECK(zofGraphAddEmptyNode(&node, graph, nullptr, 0));
  ZOF_CHECK(zofGraphInstantiateWithFlags(&graph_exec, graph, 0));
  // Registered after the graph's destroy, so both are known to the cleanup object before any
  // REQUIRE can stop the case.
  cleanup.Add([graph_exec] { zofGraphExecDestroy(graph_exec); });

  REQUIRE(zofGraphExecGetId(nullptr, &graph_id) == zofErrorInvalidValue);
  zofGetLastError();
  REQUIRE(zofGraphExecGetId(graph_exec, nullptr) == zofErrorInvalidValue);
  zofGetLastError();
}

// Reading the first node twice checks that the identifier is stable. The second node lives in the
// same graph, so two live nodes of one graph must differ.
TEST_CASE("Contract_GraphId_ZofGraphNodeGetLocalId_SameNodeSameId_OtherNodeOtherId", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t graph = nullptr;
  zofGraphNode_t first = nullptr;
  zofGraphNode_t second = nullptr;
  unsigned int first_id = 0;
  unsigned int first_id_repeat = 0;
  unsigned int second_id = 0;

  ZOF_CHECK(zofGraphCreate(&graph, 0));
  cleanup.Add([graph] { zofGraphDestroy(graph); });
  ZOF_CHECK(zofGraphAddEmptyNode(&first, graph, nullptr, 0));
  ZOF_CHECK(zofGraphAddEmptyNode(&second, graph, nullptr, 0));

  ZOF_CHECK(zofGraphNodeGetLocalId(first, &first_id));
  ZOF_CHECK(zofGraphNodeGetLocalId(first, &first_id_repeat));
  ZOF_CHECK(zofGraphNodeGetLocalId(second, &second_id));
  REQUIRE(first_id == first_id_repeat);
  REQUIRE(first_id != second_id);
}

// Same checks as the local-id case, on the wider tools identifier of two nodes in one graph.
TEST_CASE("Contract_GraphId_ZofGraphNodeGetToolsId_SameNodeSameId_OtherNodeOtherId", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t graph = nullptr;
  zofGraphNode_t first = nullptr;
  zofGraphNode_t second = nullptr;
  unsigned long long first_id = 0;
  unsigned long long first_id_repeat = 0;
  unsigned long long second_id = 0;

  ZOF_CHECK(zofGraphCreate(&graph, 0));
  cleanup.Add([graph] { zofGraphDestroy(graph); });
  ZOF_CHECK(zofGraphAddEmptyNode(&first, graph, nullptr, 0));
  ZOF_CHECK(zofGraphAddEmptyNode(&second, graph, nullptr, 0));

  ZOF_CHECK(zofGraphNodeGetToolsId(first, &first_id));
  ZOF_CHECK(zofGraphNodeGetToolsId(first, &first_id_repeat));
  ZOF_CHECK(zofGraphNodeGetToolsId(second, &second_id));
  REQUIRE(first_id == first_id_repeat);
  REQUIRE(first_id != second_id);
}

// Both graphs are still alive when their identifiers are read, so a runtime that reused a freed
// graph's identifier would not pass here.
TEST_CASE("Contract_GraphId_ZofGraphGetId_SameGraphSameId_OtherGraphOtherId", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t first = nullptr;
  zofGraph_t second = nullptr;
  unsigned int first_id = 0;
  unsigned int first_id_repeat = 0;
  unsigned int second_id = 0;

  ZOF_CHECK(zofGraphCreate(&first, 0));
  cleanup.Add([first] { zofGraphDestroy(first); });
  ZOF_CHECK(zofGraphCreate(&second, 0));
  cleanup.Add([second] { zofGraphDestroy(second); });

  ZOF_CHECK(zofGraphGetId(first, &first_id));
  ZOF_CHECK(zofGraphGetId(first, &first_id_repeat));
  ZOF_CHECK(zofGraphGetId(second, &second_id));
  REQUIRE(first_id == first_id_repeat);
  REQUIRE(first_id != second_id);
}

// Both executables come from the same graph and stay alive together, so even a shared source graph
// must not give them one identifier.
TEST_CASE("Contract_GraphId_ZofGraphExecGetId_SameExecSameId_OtherExecOtherId", kTags) {
  zof::contract::ContractCleanup cleanup;
  zofGraph_t graph = nullptr;
  zofGraphNode_t node = nullptr;
  zofGraphExec_t first = nullptr;
  zofGraphExec_t second = nullptr;
  unsigned int first_id = 0;
  unsigned int first_id_repeat = 0;
  unsigned int second_id = 0;

  ZOF_CHECK(zofGraphCreate(&graph, 0));
  cleanup.Add([graph] { zofGraphDestroy(graph); });
  ZOF_CHECK(zofGraphAddEmptyNode(&node, graph, nullptr, 0));
  ZOF_CHECK(zofGraphInstantiateWithFlags(&first, graph, 0));
  cleanup.Add([first] { zofGraphExecDestroy(first); });
  ZOF_CHECK(zofGraphInstantiateWithFlags(&second, graph, 0));
  cleanup.Add([second] { zofGraphExecDestroy(second); });

  ZOF_CHECK(zofGraphExecGetId(first, &first_id));
  ZOF_CHECK(zofGraphExecGetId(first, &first_id_repeat));
  ZOF_CHECK(zofGraphExecGetId(second, &second_id));
  REQUIRE(first_id == first_id_repeat);
  REQUIRE(first_id != second_id);
}
