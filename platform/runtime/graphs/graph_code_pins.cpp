// Pins on the device code of a graph's kernels, child graphs included, for one launch.
#include <algorithm>

#include "graphs/graphs.h"

namespace zof::rt {
namespace {

void collectCode(const GraphData& graph, std::vector<CodeLifetime*>* code) {
  for (const Node& node : graph.nodes) {
    if (const auto* launch = std::get_if<KernelLaunch>(&node.work)) {
      CodeLifetime* lifetime = launch->kernel()->kernel->lifetime.get();
      if (std::find(code->begin(), code->end(), lifetime) == code->end())
        code->push_back(lifetime);
    } else if (const auto* child = std::get_if<ChildWork>(&node.work)) {
      collectCode(**child, code);
    }
  }
}

}  // namespace

bool pinGraphCode(const GraphData& graph, std::vector<CodePin>* pins) {
  std::vector<CodeLifetime*> code;
  collectCode(graph, &code);
  for (CodeLifetime* lifetime : code) {
    if (!pins->emplace_back(lifetime)) return false;
  }
  return true;
}

}  // namespace zof::rt
