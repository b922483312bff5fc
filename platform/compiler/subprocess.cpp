// Starting the host compiler with posix_spawn and an argument vector.
#include "subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "leftovers.h"

extern char** environ;

namespace zofcc {

namespace {

// The environment of zofcc with TMPDIR replaced.
std::vector<std::string> environmentWith(const std::string& temporaryDirectory) {
  std::vector<std::string> entries = {"TMPDIR=" + temporaryDirectory};
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string(*entry).rfind("TMPDIR=", 0) != 0) entries.push_back(*entry);
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& arguments, const std::string& outputPath,
                     const std::string& temporaryDirectory) {
  std::vector<std::string> argumentStrings = arguments;
  std::vector<char*> argv = pointersTo(argumentStrings);
  std::vector<std::string> environment = environmentWith(temporaryDirectory);
  std::vector<char*> envp = pointersTo(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int spawned = 0;
  {
    // The child is noted before a signal can end the run; it starts with the mask from before.
    SignalsHeld held;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &held.previousMask());
    spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (spawned == 0) noteRunningChild(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawned != 0) return result;
  // Waited for without reaping first: until it is reaped, its process group cannot be reused,
  // so a signal handler killing that group can never hit another one.
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  bool reaped = false;
  {
    SignalsHeld held;
    while (!(reaped = waitpid(pid, &status, 0) == pid) && errno == EINTR) {
    }
    noteRunningChild(0);
  }
  if (!reaped) return result;
  result.started = true;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace zofcc
