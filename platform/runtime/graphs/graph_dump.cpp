// The graph dump: the schedule of an executable graph's first launch as a DOT file in the working
// directory, one node per segment labelled with its number, stream and level.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "graphs/graphs.h"

namespace zof::rt {
namespace {

std::string segmentName(int number) { return "segment_" + std::to_string(number); }

// The launched graph's label and segments come first; each child graph is a cluster nested in
// its parent, in the depth-first order in which its segments are numbered.
std::string formatDump(const Schedule& schedule) {
  std::ostringstream dot;
  dot << "digraph launch {\n";
  int openClusters = 0;
  for (size_t g = 0; g < schedule.graphs.size(); ++g) {
    const ScheduledGraph& graph = schedule.graphs[g];
    for (; openClusters >= graph.depth && openClusters > 0; --openClusters) {
      dot << std::string(2 * openClusters, ' ') << "}\n";
    }
    const std::string indent(2 * (graph.depth + 1), ' ');
    if (graph.depth > 0) {
      dot << std::string(2 * graph.depth, ' ') << "subgraph cluster_" << g << " {\n";
      openClusters = graph.depth;
    }
    dot << indent << "label=\"graph_" << graph.id << "\";\n";
    for (size_t position : graph.segments) {
      const ScheduledSegment& segment = schedule.segments[position];
      dot << indent << segmentName(segment.number) << " [shape=box, label=\"Segment "
          << segment.number << "\\nStream: " << segment.stream << "\\nLevel: " << segment.level
          << "\"];\n";
    }
  }
  for (; openClusters > 0; --openClusters) dot << std::string(2 * openClusters, ' ') << "}\n";
  for (const ScheduledSegment& segment : schedule.segments) {
    for (size_t wait : segment.waits) {
      dot << "  " << segmentName(schedule.segments[wait].number) << " -> "
          << segmentName(segment.number) << ";\n";
    }
  }
  dot << "}\n";
  return dot.str();
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

// Readers may look at the file at any time, so it appears complete or not at all: written to a
// temporary file beside it, then renamed over it. Returns the errno value of the step that
// failed, or 0.
int writeAtomically(const std::string& name, const std::string& text) {
  std::string temporary = name + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return errno;
  int reason = 0;
  if (::fchmod(fd, 0644) != 0 || !writeAll(fd, text)) reason = errno;
  if (::close(fd) != 0 && reason == 0) reason = errno;
  if (reason == 0 && std::rename(temporary.c_str(), name.c_str()) != 0) reason = errno;
  if (reason != 0) std::remove(temporary.c_str());
  return reason;
}

}  // namespace

// A dump that cannot be written is dropped with one warning line; it never fails the launch.
void writeGraphDump(const Schedule& schedule) {
  const std::string name = "graph_" + std::to_string(::getpid()) + "_dot_print_launch_1";
  if (const int reason = writeAtomically(name, formatDump(schedule)); reason != 0) {
    std::fprintf(stderr, "zof: cannot write the graph dump '%s' in the working directory: %s\n",
                 name.c_str(), std::strerror(reason));
  }
}

}  // namespace zof::rt
