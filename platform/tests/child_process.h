// Runs a piece of a test in a forked child, so it can meet a runtime initialised with its own
// ZOF_* settings (the runtime reads them once per process). The parent must not have
// initialised the runtime itself.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zof::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Returns the child's exit status (the body's result), or 128 + signal when it was killed.
inline int RunInChild(const Environment& environment, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::_Exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace zof::test
