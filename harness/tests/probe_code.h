// The runtime result that a probe run asks for, from PROBE_CODE (zofSuccess when unset).
#pragma once

#include <cstdlib>

#include "zof/zof_runtime.h"

inline zofError_t probeCode() {
  const char* code = std::getenv("PROBE_CODE");
  return static_cast<zofError_t>(code == nullptr ? 0 : std::atoi(code));
}
