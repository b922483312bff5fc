// Runs a piece of a test in a forked child, so it can meet a runtime initialised with its own
// ZOF_* settings (the runtime reads them once per process). The parent must not have
// initialised the runtime itself. Also what such children report with.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zof::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `body` in a forked child whose exit status is the body's result (255 when it threw);
// -1 when fork failed. With `errorsFd`, the child's standard error goes into a pipe whose read
// end is stored there (the caller reads and closes it).
inline pid_t StartChild(const Environment& environment, const std::function<int()>& body,
                        int* errorsFd = nullptr) {
  int pipeEnds[2] = {-1, -1};
  if (errorsFd != nullptr && pipe(pipeEnds) != 0) return -1;
  std::fflush(nullptr);  // what is buffered is the parent's to write
  pid_t pid = fork();
  if (pid == 0) {
    if (errorsFd != nullptr) {
      dup2(pipeEnds[1], STDERR_FILENO);
      close(pipeEnds[0]);
      close(pipeEnds[1]);
    }
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    // An exception must not escape into the test framework's run in the child.
    try {
      std::_Exit(body());
    } catch (...) {
      std::_Exit(255);
    }
  }
  if (errorsFd != nullptr) {
    close(pipeEnds[1]);
    if (pid < 0) close(pipeEnds[0]);
    *errorsFd = pid < 0 ? -1 : pipeEnds[0];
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

// Returns the child's exit status (see StartChild and WaitChild). With `errors`, what the child
// wrote to standard error is stored there.
inline int RunInChild(const Environment& environment, const std::function<int()>& body,
                      std::string* errors = nullptr) {
  int errorsFd = -1;
  pid_t pid = StartChild(environment, body, errors != nullptr ? &errorsFd : nullptr);
  if (errors != nullptr && errorsFd >= 0) {
    errors->clear();
    char buffer[4096];
    for (ssize_t got; (got = read(errorsFd, buffer, sizeof buffer)) > 0;)
      errors->append(buffer, static_cast<size_t>(got));
    close(errorsFd);
  }
  return WaitChild(pid);
}

// A child reports through its exit status: the number of its first expectation that failed, or
// 0 when all held.
class Expectations {
 public:
  void operator()(bool held) {
    ++count_;
    if (!held && failed_ == 0) failed_ = count_;
  }
  int status() const { return failed_; }

 private:
  int count_ = 0;
  int failed_ = 0;
};

inline int ThreadsOfThisProcess() {
  int threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  return threads;
}

}  // namespace zof::test
