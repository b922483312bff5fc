// How a run of zofcc fails: the one line it prints, thrown from wherever the run stops.
#pragma once

#include <string>

namespace zofcc {

struct Failure {
  std::string message;
};

}  // namespace zofcc
