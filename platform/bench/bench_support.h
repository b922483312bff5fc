// What every benchmark program needs: stopping at a failed runtime call, and the median or a
// percentile of its measurements.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "zof/zof_runtime.h"

namespace bench {

inline void Check(zofError_t error, const char* what) {
  if (error == zofSuccess) return;
  std::fprintf(stderr, "%s failed: %s\n", what, zofGetErrorString(error));
  std::exit(1);
}

// The value below which `share` of `values` lie (the upper one of the middle two for 0.5).
inline double Percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
}

inline double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

}  // namespace bench
