// Region markers on standard error: a driver that reads the runtime's packet log looks at the
// packets between "ZOF_TEST_AQL_REGION_BEGIN:<name>" and "ZOF_TEST_AQL_REGION_END:<name>".
#pragma once

#include <cstdio>
#include <string_view>

namespace zof::aqllog {

inline constexpr char kRegionBegin[] = "ZOF_TEST_AQL_REGION_BEGIN:";
inline constexpr char kRegionEnd[] = "ZOF_TEST_AQL_REGION_END:";

// Everything the process buffered goes out before the marker, and the marker before what follows.
inline void WriteRegionMarker(const char* prefix, std::string_view name) {
  std::fflush(nullptr);
  std::fprintf(stderr, "%s%.*s\n", prefix, static_cast<int>(name.size()), name.data());
  std::fflush(stderr);
}

inline void BeginRegion(std::string_view name) { WriteRegionMarker(kRegionBegin, name); }
inline void EndRegion(std::string_view name) { WriteRegionMarker(kRegionEnd, name); }

}  // namespace zof::aqllog
