// Processor names as devices are configured with them and as zofcc is asked to build for them:
// a known processor name, optionally followed by feature settings, each after a ':'.
#pragma once

#include <string>
#include <string_view>

namespace zof {

// The verdict on one name: the bare processor when accepted, otherwise why it is refused.
struct ProcessorName {
  std::string processor;  // e.g. "vesk411" for "vesk411:retry+"; empty when refused
  std::string problem;    // one phrase, e.g. "unknown processor 'vesk999'"; empty when accepted
  // False when the name cannot be shown in a one-line message (it holds a line break); the
  // problem then says so without showing it.
  bool showable = true;
};

// Accepts "<processor>[:<feature>+|:<feature>-]..." where the processor is one of
// ZOF_KNOWN_PROCESSORS and a feature is lower-case letters and digits; a feature set both on and
// off is refused, and so is a name holding a line break.
ProcessorName parseProcessorName(std::string_view text);

}  // namespace zof
