// Starts a child program with an argument vector and changes to the environment, waits for it
// and captures its standard output and standard error. Nothing passes through a shell.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The current process's environment, which the child's environment is built from.
extern char** environ;

namespace zof::drivers {

struct ChildRun {
  int status = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out;
  std::string err;
};

// Each change sets a variable, or removes it when it comes without a value.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

namespace detail {

// Keeps every current entry that no change names, then appends "name=value" for each change that
// has a value. A change without a value removes its variable by leaving it out. With PATH=/bin and
// FOO=1 in the environment and the changes {FOO removed, BAR "2"}, the result is {PATH=/bin,
// BAR=2}.
inline std::vector<std::string> ChangedEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    for (const auto& change : changes)
      replaced = replaced || text.compare(0, change.first.size() + 1, change.first + "=") == 0;
    if (!replaced) entries.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes)
    if (value) entries.push_back(name + "=" + *value);
  return entries;
}

// The null-terminated array points into `texts`, so `texts` must outlive it and must not grow.
inline std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace detail

// posix_spawn does not search PATH, so `program` must be a path; it also becomes argv[0].
inline ChildRun RunChild(const std::string& program, std::vector<std::string> args,
                         const EnvironmentChanges& changes = {}) {
  args.insert(args.begin(), program);
  std::vector<std::string> environment = detail::ChangedEnvironment(changes);
  std::vector<char*> argv = detail::Pointers(args);
  std::vector<char*> envp = detail::Pointers(environment);

  int outPipe[2], errPipe[2];
  // Close-on-exec keeps every pipe end out of the child, except the copies made onto its standard
  // output and standard error.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends; otherwise reads never see end of file and the loop below
  // never ends.
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }

  ChildRun run;
  pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  // Both pipes are drained together so the child cannot block on one full pipe while this process
  // waits on the other.
  for (int open = 2; open > 0;) {
    if (poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed stream gets fd -1, which poll ignores.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        texts[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Reaped only after both pipes are closed; an interrupted wait is retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace zof::drivers
