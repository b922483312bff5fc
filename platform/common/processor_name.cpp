// The one parser of processor names that the runtime's device settings and zofcc share, so that
// both accept and refuse the same names.
#include "processor_name.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "zof/zof_code_object.h"

namespace zof {

namespace {

// The table is built once, on the first call, and names are compared exactly, so a difference in
// case or a trailing space makes the processor unknown.
bool knownProcessor(std::string_view name) {
  static const std::string_view known[] = {ZOF_KNOWN_PROCESSORS};
  return std::find(std::begin(known), std::end(known), name) != std::end(known);
}

// A feature needs at least one character before its sign: "retry+" passes, while a lone "+" or
// "Retry+" fails, and so does the empty feature after a trailing ':'.
bool wellFormedFeature(std::string_view feature) {
  if (feature.size() < 2 || (feature.back() != '+' && feature.back() != '-')) return false;
  return std::all_of(feature.begin(), feature.end() - 1,
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

ProcessorName parseProcessorName(std::string_view text) {
  // Checked before anything else so that a name with a line break is never quoted in a message.
  if (text.find('\n') != std::string_view::npos)
    return {"", "the processor name holds a line break", false};
  // With no ':', find gives npos and min turns it into the text's size, so the whole text is the
  // processor and the feature loop below never runs.
  const size_t colon = std::min(text.find(':'), text.size());
  const std::string_view processor = text.substr(0, colon);
  if (!knownProcessor(processor)) return {"", "unknown processor " + quoted(processor) +
                  " (expected a known processor name such as vesk411)"};
  std::vector<std::string_view> features;
  // Every ':' opens a feature, so "vesk411:" holds an empty one.
  for (size_t start = colon; start < text.size();) {
    // For "vesk411:a+:b-", colon is 7; the first pass reads "a+" and ends at the ':' at 10, and
    // the second reads "b-" up to the end.
    const size_t end = std::min(text.find(':', start + 1), text.size());
    const std::string_view feature = text.substr(start + 1, end - start - 1);
    if (!wellFormedFeature(feature))
      return {"", "malformed feature " + quoted(feature) +
                      " (expected lower-case letters or digits followed by + or -)"};
    const std::string_view name = feature.substr(0, feature.size() - 1);
    // Only a contradicting repeat is refused: "a+:a+" is accepted, and "a+:a-" is not.
    for (std::string_view earlier : features)
      if (earlier.substr(0, earlier.size() - 1) == name && earlier.back() != feature.back())
        return {"", "feature " + quoted(name) + " is set both on and off"};
    features.push_back(feature);
    start = end;
  }
  // Features are only checked; the verdict keeps just the bare processor.
  return {std::string(processor), ""};
}

}  // namespace zof
