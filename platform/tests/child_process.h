// Runs a piece of a test in a forked child, so it can meet a runtime initialised with its own
// ZOF_* settings (the runtime reads them once per process). The parent must not have
// initialised the runtime itself.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zof::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `body` in a forked child whose exit status is the body's result; -1 when fork failed.
inline pid_t StartChild(const Environment& environment, const std::function<int()>& body) {
  std::fflush(nullptr);  // what is buffered is the parent's to write
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::_Exit(body());
  }
  return pid;
}

// The child's exit status, or 128 + signal when it was killed.
inline int WaitChild(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int RunInChild(const Environment& environment, const std::function<int()>& body) {
  return WaitChild(StartChild(environment, body));
}

}  // namespace zof::test
