// Processor-feature and generic-target tables keyed by bare processor name (the device's
// tarvArchName without its ':' feature suffixes).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

enum CTFeatures : unsigned int {
  CT_FEATURE_FINEGRAIN_HWSUPPORT = 0,
  CT_FEATURE_HMM = 1,
  CT_FEATURE_TEXTURES_NOT_SUPPORTED = 2,
  CT_FEATURE_LAST = 3,  // the number of features
};

// Indexed by CTFeatures: the processors that have each feature.
extern std::vector<std::unordered_set<std::string>> TARVArchFeatMap;

// The text before the first ':', or the whole text.
std::string TrimAndGetVESKName(const std::string& full_vesk_name);
// `test_feat` must be one of the features, never CT_FEATURE_LAST.
bool CheckIfFeatSupported(CTFeatures test_feat, std::string tarv_arch);
// Exact lookup of a bare processor name; `genericTarget` is left untouched when not found.
bool getGenericTarget(const std::string& agentTarget, std::string& genericTarget);
// Answers for `tarvArchName`, or, when it is null, for the processor of device `deviceId`.
bool isGenericTargetSupported(char* tarvArchName, int deviceId);
