// Runs a piece of a test in a forked child, so it can meet a runtime initialised with its own
// ZOF_* settings (the runtime reads them once per process). The parent must not have
// initialised the runtime itself. Also what such children report with.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zof::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Returns the child's exit status (the body's result, 255 when it threw), or 128 + signal when
// it was killed. With `errors`, what the child wrote to standard error is stored there.
inline int RunInChild(const Environment& environment, const std::function<int()>& body,
                      std::string* errors = nullptr) {
  int pipeEnds[2] = {-1, -1};
  if (errors != nullptr && pipe(pipeEnds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (errors != nullptr) {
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
  if (errors != nullptr) {
    close(pipeEnds[1]);
    errors->clear();
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
      errors->append(buffer, static_cast<size_t>(got));
    close(pipeEnds[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
