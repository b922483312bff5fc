// The suite-wide extra command-line options. Parsed and stored for performance, fuzzing and
// reduce tests; nothing else reads them.
#pragma once

#include <cstdint>

struct CmdOptions {
  bool no_display = false;
  bool progress = false;
  uint64_t reduce_iterations = 1;
  uint64_t reduce_input_size = 50;  // megabytes
};

extern CmdOptions cmd_options;
