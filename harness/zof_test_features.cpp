/*
 * Answers whether a processor supports a test feature and whether it belongs to a generic
 * code-object target family. Processor names are first cut at their first colon, so a name
 * carrying trailing flags matches the plain processor entry. Feature support is read from a table
 * indexed by feature, in which every entry starts with the same three processors. Generic-target
 * support looks the name up in a processor-to-family map built once on first use; the name can
 * also be read from the device properties first.
 */
#include "zof_test_features.h"

#include <cstring>
#include <map>
#include <utility>

#include "zof/zof_runtime.h"

// One set per feature up to CT_FEATURE_LAST, each filled by copying the same initial set.
std::vector<std::unordered_set<std::string>> TARVArchFeatMap(
    CT_FEATURE_LAST, std::unordered_set<std::string>{"vesk106", "vesk113", "vesk114"});

namespace {

// A processor name is a field of the device properties: read at most its size, also when a
// runtime leaves it unterminated.
std::string boundedArchName(const char* name) {
  return std::string(name, strnlen(name, sizeof(zofDeviceProp_t::tarvArchName)));
}

}  // namespace

std::string TrimAndGetVESKName(const std::string& full_vesk_name) {
  // Without a colon, find returns npos and the whole name is kept; "vesk113:x" gives "vesk113".
  return full_vesk_name.substr(0, full_vesk_name.find(':'));
}

bool CheckIfFeatSupported(CTFeatures test_feat, std::string tarv_arch) {
  tarv_arch = TrimAndGetVESKName(tarv_arch);
  return TARVArchFeatMap[test_feat].count(tarv_arch) != 0;
}

bool getGenericTarget(const std::string& agentTarget, std::string& genericTarget) {
  // Built once by static initialisation, inverting the family lists into processor to family.
  static const std::map<std::string, std::string> genericTargetMap = [] {
    const std::pair<const char*, std::vector<const char*>> families[] = {
        {"vesk1-generic", {"vesk101", "vesk102", "vesk103", "vesk104", "vesk105", "vesk107"}},
        {"vesk1-1-generic", {"vesk111", "vesk112", "vesk113", "vesk114"}},
        {"vesk2-generic", {"vesk201", "vesk202", "vesk203", "vesk204"}},
        {"vesk2-1-generic",
         {"vesk211", "vesk212", "vesk213", "vesk214", "vesk215", "vesk216", "vesk217"}},
        {"vesk3-generic", {"vesk301", "vesk302", "vesk303", "vesk304", "vesk311", "vesk312"}},
        {"vesk3-2-generic", {"vesk321", "vesk322"}},
        {"vesk4-generic", {"vesk401", "vesk402"}},
        {"vesk4-1-generic", {"vesk411", "vesk412"}},
    };
    std::map<std::string, std::string> byProcessor;
    for (const auto& [generic, processors] : families) {
      for (const char* processor : processors) byProcessor.emplace(processor, generic);
    }
    return byProcessor;
  }();

  const auto found = genericTargetMap.find(agentTarget);
  if (found == genericTargetMap.end()) return false;
  genericTarget = found->second;
  return true;
}

bool isGenericTargetSupported(char* tarvArchName, int deviceId) {
  zofDeviceProp_t props{};
  if (tarvArchName == nullptr) {
    // A failed property query reports no support instead of failing the test.
    if (zofGetDeviceProperties(&props, deviceId) != zofSuccess) return false;
    tarvArchName = props.tarvArchName;
  }
  std::string unused;
  return getGenericTarget(TrimAndGetVESKName(boundedArchName(tarvArchName)), unused);
}
