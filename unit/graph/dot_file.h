// The runtime's graph dump file of this process: its name, its removal around a test case, and
// the stream numbers its segment labels carry.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

// Name of this process's graph dump file in the working directory, after removing a stale copy,
// so that a later read can only see the dump of the coming launch.
inline std::string PrepareDotFile() {
  std::string path = "graph_" + std::to_string(getpid()) + "_dot_print_launch_1";
  std::remove(path.c_str());
  return path;
}

// Removes the dump file when the test case's scope is left, also by a failed check.
struct DotFileGuard {
  explicit DotFileGuard(const std::string& p) : path(p) {}
  ~DotFileGuard() { std::remove(path.c_str()); }
  DotFileGuard(const DotFileGuard&) = delete;
  DotFileGuard& operator=(const DotFileGuard&) = delete;

  std::string path;
};

// Adds every stream number that a "Stream: N" label in `line` names to `streams`.
inline void AddStreamNumbers(const std::string& line, std::set<int>& streams) {
  static const std::regex stream_re("Stream: ([0-9]+)");
  for (std::sregex_iterator it(line.begin(), line.end(), stream_re), end; it != end; ++it) {
    streams.insert(std::stoi((*it)[1]));
  }
}
