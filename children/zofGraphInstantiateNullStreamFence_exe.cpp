// Runs one scenario of work behind the null stream between two region markers on standard error,
// for a driver that reads the runtime's packet log: "graph" and "nograph" put the same two
// kernels behind null-stream work, with and without a graph instantiated (never launched)
// before; "captured_system_scope" launches a graph that copies from non-coherent pinned host
// memory. Exit status 0 when the scenario ran to its end, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zof/zof_runtime.h"
#include "zof_test_aqllog_trace_region.h"

namespace {

__global__ void writeValue(float* out, float v) {
  if (threadIdx.x == 0) out[0] = v;
}

constexpr size_t kCopyBytes = 4096;
// The priming event is polled without sleeping; a runtime that never completes it gets this long.
constexpr auto kPrimingLimit = std::chrono::seconds(10);

void check(zofError_t status, const char* expression, int line) {
  if (status == zofSuccess) return;
  std::fprintf(stderr, "%s:%d: %s failed: %s\n", __FILE__, line, expression,
               zofGetErrorString(status));
  std::exit(1);
}

#define CHECK(call) check((call), #call, __LINE__)

void launchWriteKernel(zofStream_t stream, float* out) {
  zofLaunchKernelGGL(writeValue, dim3(1), dim3(1), 0, stream, out, 1.0f);
  CHECK(zofGetLastError());
}

void primeNullStream(float* buffer) {
  launchWriteKernel(nullptr, buffer);
  zofEvent_t event = nullptr;
  CHECK(zofEventCreateWithFlags(&event, zofEventDefault));
  CHECK(zofEventRecord(event, nullptr));
  const auto deadline = std::chrono::steady_clock::now() + kPrimingLimit;
  zofError_t status = zofErrorNotReady;
  while (status == zofErrorNotReady && std::chrono::steady_clock::now() < deadline)
    status = zofEventQuery(event);
  CHECK(status);
  zofGetLastError();  // the not-ready answers left one
  CHECK(zofEventDestroy(event));
}

void instantiateKernelGraph(float* buffer, zofGraph_t* graph, zofGraphExec_t* exec) {
  CHECK(zofGraphCreate(graph, 0));
  float value = 2.0f;
  void* args[] = {&buffer, &value};
  zofKernelNodeParams params{};
  params.func = reinterpret_cast<void*>(writeValue);
  params.gridDim = dim3(1, 1, 1);
  params.blockDim = dim3(1, 1, 1);
  params.sharedMemBytes = 0;
  params.kernelParams = args;
  params.extra = nullptr;
  zofGraphNode_t node = nullptr;
  CHECK(zofGraphAddKernelNode(&node, *graph, nullptr, 0, &params));
  CHECK(zofGraphInstantiate(exec, *graph, nullptr, nullptr, 0));
}

void runFenceScenario(bool instantiate_graph) {
  float* buffer = nullptr;
  CHECK(zofMalloc(&buffer, sizeof(float)));
  primeNullStream(buffer);
  zofGraph_t graph = nullptr;
  zofGraphExec_t exec = nullptr;
  if (instantiate_graph) instantiateKernelGraph(buffer, &graph, &exec);
  zofStream_t stream = nullptr;
  CHECK(zofStreamCreate(&stream));

  zof::aqllog::BeginRegion("workload");
  launchWriteKernel(stream, buffer);
  launchWriteKernel(stream, buffer);
  CHECK(zofStreamSynchronize(stream));
  zof::aqllog::EndRegion("workload");

  CHECK(zofStreamDestroy(stream));
  if (instantiate_graph) {
    CHECK(zofGraphExecDestroy(exec));
    CHECK(zofGraphDestroy(graph));
  }
  CHECK(zofFree(buffer));
}

void runCapturedSystemScopeScenario() {
  void* host = nullptr;
  void* device = nullptr;
  CHECK(zofHostMalloc(&host, kCopyBytes, zofHostMallocNonCoherent));
  CHECK(zofMalloc(&device, kCopyBytes));
  std::memset(host, 1, kCopyBytes);
  zofGraph_t graph = nullptr;
  CHECK(zofGraphCreate(&graph, 0));
  zofGraphNode_t node = nullptr;
  CHECK(zofGraphAddMemcpyNode1D(&node, graph, nullptr, 0, device, host, kCopyBytes,
                                zofMemcpyHostToDevice));
  zofGraphExec_t exec = nullptr;
  CHECK(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0));
  zofStream_t stream = nullptr;
  CHECK(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking));

  zof::aqllog::BeginRegion("workload");
  CHECK(zofGraphLaunch(exec, stream));
  CHECK(zofStreamSynchronize(stream));
  zof::aqllog::EndRegion("workload");

  CHECK(zofStreamDestroy(stream));
  CHECK(zofGraphExecDestroy(exec));
  CHECK(zofGraphDestroy(graph));
  CHECK(zofFree(device));
  CHECK(zofHostFree(host));
}

}  // namespace

ZOF_REGISTER_KERNELS(writeValue);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <scenario>\n", argv[0]);
    return 1;
  }
  const std::string_view scenario = argv[1];
  if (scenario == "graph") {
    runFenceScenario(true);
  } else if (scenario == "nograph") {
    runFenceScenario(false);
  } else if (scenario == "captured_system_scope") {
    runCapturedSystemScopeScenario();
  } else {
    std::fprintf(stderr, "unknown graph-fence scenario: %.*s\n", static_cast<int>(scenario.size()),
                 scenario.data());
    return 1;
  }
  return 0;
}
