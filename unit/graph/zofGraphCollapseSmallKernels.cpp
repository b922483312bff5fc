// A fan-out graph of single-thread kernels, launched once: its values must be right, and the
// graph dump shows how many streams the runtime used for it. Which of the two test cases fits
// depends on the runtime's collapse setting, which the run chooses from outside.

#include <catch2/catch_test_macros.hpp>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "dot_file.h"
#include "zof_test_common.h"

__global__ void tiny_write(int* out, int val) { *out = val; }

namespace {

constexpr int kNumLeaves = 8;

// One root writing 1, then `num_leaves` leaves that depend on it alone, leaf i writing i + 10.
void BuildFanOutGraph(zofGraph_t graph, int* d_root, std::vector<int*>& d_leaves,
                      int num_leaves) {
  // The runtime takes the argument values when the node is added.
  auto single_thread_params = [](void** args) {
    zofKernelNodeParams params{};
    params.func = reinterpret_cast<void*>(tiny_write);
    params.gridDim = dim3(1, 1, 1);
    params.blockDim = dim3(1, 1, 1);
    params.kernelParams = args;
    return params;
  };
  int root_val = 1;
  void* root_args[] = {&d_root, &root_val};
  const zofKernelNodeParams root_params = single_thread_params(root_args);
  zofGraphNode_t root_node = nullptr;
  ZOF_CHECK(zofGraphAddKernelNode(&root_node, graph, nullptr, 0, &root_params));
  for (int i = 0; i < num_leaves; ++i) {
    int leaf_val = i + 10;
    void* leaf_args[] = {&d_leaves[i], &leaf_val};
    const zofKernelNodeParams leaf_params = single_thread_params(leaf_args);
    zofGraphNode_t leaf_node = nullptr;
    ZOF_CHECK(zofGraphAddKernelNode(&leaf_node, graph, &root_node, 1, &leaf_params));
  }
}

// Every stream number that the dump file names, on any line.
std::set<int> ParseSegmentStreams(const std::string& path) {
  std::ifstream file(path);
  std::set<int> streams;
  std::string line;
  while (std::getline(file, line)) AddStreamNumbers(line, streams);
  return streams;
}

// Builds, launches and checks the fan-out graph; `require_stream_count` asserts the number of
// streams that the dump shows, in the scope of the messages that name the dump.
void RunFanOutGraph(void (*require_stream_count)(const std::set<int>& stream_ids)) {
  int* d_root = nullptr;
  ZOF_CHECK(zofMalloc(&d_root, sizeof(int)));
  std::vector<int*> d_leaves(kNumLeaves, nullptr);
  for (int i = 0; i < kNumLeaves; ++i) {
    ZOF_CHECK(zofMalloc(&d_leaves[i], sizeof(int)));
  }
  zofGraph_t graph = nullptr;
  ZOF_CHECK(zofGraphCreate(&graph, 0));
  BuildFanOutGraph(graph, d_root, d_leaves, kNumLeaves);
  zofGraphExec_t graphExec = nullptr;
  ZOF_CHECK(zofGraphInstantiate(&graphExec, graph, nullptr, nullptr, 0));

  const std::string dot_path = PrepareDotFile();
  const DotFileGuard dot_guard(dot_path);
  zofStream_t stream = nullptr;
  ZOF_CHECK(zofStreamCreate(&stream));
  ZOF_CHECK(zofGraphLaunch(graphExec, stream));
  ZOF_CHECK(zofStreamSynchronize(stream));

  const std::set<int> stream_ids = ParseSegmentStreams(dot_path);
  INFO("Dot file: " << dot_path);
  INFO("Segment stream values found: " << stream_ids.size());
  require_stream_count(stream_ids);

  int h_root = 0;
  ZOF_CHECK(zofMemcpy(&h_root, d_root, sizeof(int), zofMemcpyDeviceToHost));
  REQUIRE(h_root == 1);
  for (int i = 0; i < kNumLeaves; ++i) {
    int h_leaf = 0;
    ZOF_CHECK(zofMemcpy(&h_leaf, d_leaves[i], sizeof(int), zofMemcpyDeviceToHost));
    REQUIRE(h_leaf == i + 10);
  }

  ZOF_CHECK(zofStreamDestroy(stream));
  ZOF_CHECK(zofGraphExecDestroy(graphExec));
  ZOF_CHECK(zofGraphDestroy(graph));
  ZOF_CHECK(zofFree(d_root));
  for (int i = 0; i < kNumLeaves; ++i) {
    ZOF_CHECK(zofFree(d_leaves[i]));
  }
}

}  // namespace

TEST_CASE("Unit_zofGraph_CollapseSmallKernels_SingleStream", "[graph][collapse][level_2]") {
  RunFanOutGraph([](const std::set<int>& stream_ids) { REQUIRE(stream_ids.size() == 1); });
}

TEST_CASE("Unit_zofGraph_CollapseSmallKernels_MultiStream_Mode2", "[graph][collapse][level_2]") {
  RunFanOutGraph([](const std::set<int>& stream_ids) { REQUIRE(stream_ids.size() > 1); });
}

ZOF_REGISTER_KERNELS(tiny_write);
