// Removing zofcc's leftovers at the end of a run and from the handlers of the signals that end
// it. The handlers use only async-signal-safe calls, on paths kept in fixed buffers.
#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "failure.h"

namespace zofcc {

namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What a handler removes. Written only while the signals are held, so a handler (on the one
// thread of zofcc) never sees it half-written.
struct Leftovers {
  char directory[PATH_MAX];  // empty when none
  char partial[PATH_MAX];
  volatile sig_atomic_t child;
};
Leftovers leftovers;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kHandledSignals) sigaddset(&set, signal);
  return set;
}

// Copies `path` into a buffer of Leftovers; false when it does not fit.
bool keep(char (&buffer)[PATH_MAX], const std::string& path) {
  if (path.size() >= sizeof buffer) return false;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return true;
}

// Removes the directory and the files in it (the compiler makes no subdirectories). A child that
// was killed may still finish creating a file, so the removal goes on until the directory is
// gone or nothing more can be removed.
void removeDirectory(const char* path) {
  if (path[0] == '\0') return;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  for (bool removed = true; rmdir(path) != 0 && errno == ENOTEMPTY && removed;) {
    removed = false;
    lseek(fd, 0, SEEK_SET);
    alignas(dirent64) char entries[4096];
    for (ssize_t size; (size = getdents64(fd, entries, sizeof entries)) > 0;) {
      for (ssize_t at = 0; at < size;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        removed |= unlinkat(fd, name, 0) == 0 || unlinkat(fd, name, AT_REMOVEDIR) == 0;
      }
    }
  }
  close(fd);
}

void removeLeftovers(int signal) {
  // The run ends when the handler returns, but what it interrupted keeps its errno until then.
  const int interruptedErrno = errno;
  if (leftovers.child > 0) {
    kill(-leftovers.child, SIGKILL);
    while (waitpid(leftovers.child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  removeDirectory(leftovers.directory);
  if (leftovers.partial[0] != '\0') unlink(leftovers.partial);
  // Blocked while this handler runs, the signal ends the run as soon as the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
  errno = interruptedErrno;
}

}  // namespace

void removeLeftoversOnSignals() {
  struct sigaction handler {};
  handler.sa_handler = removeLeftovers;
  handler.sa_mask = handledSignals();
  for (int signal : kHandledSignals) {
    struct sigaction previous {};
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
      sigaction(signal, &handler, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = handledSignals();
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

WorkDirectory::WorkDirectory() {
  const char* base = std::getenv("TMPDIR");
  const std::string pattern = std::string(base && *base ? base : "/tmp") + "/zofcc-XXXXXX";
  SignalsHeld held;
  if (!keep(leftovers.directory, pattern))
    throw Failure{"cannot make a temporary directory: " + std::string(std::strerror(ENAMETOOLONG))};
  if (mkdtemp(leftovers.directory) == nullptr) {
    const int error = errno;
    leftovers.directory[0] = '\0';
    throw Failure{"cannot make a temporary directory: " + std::string(std::strerror(error))};
  }
  path_ = leftovers.directory;
}

WorkDirectory::~WorkDirectory() {
  SignalsHeld held;
  removeDirectory(path_.c_str());
  leftovers.directory[0] = '\0';
}

PartialFile::PartialFile(const std::string& target) : target_(target) {
  const std::filesystem::path path(target);
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
  // A name of its own: one made longer than the target's would fail where the target's is as long
  // as the file system takes.
  const std::string pattern = (directory / ".zofcc-XXXXXX").string();
  SignalsHeld held;
  if (!keep(leftovers.partial, pattern))
    throw Failure{"cannot write '" + target + "': " + std::strerror(ENAMETOOLONG)};
  fd_ = mkstemp(leftovers.partial);
  if (fd_ < 0) {
    const int error = errno;
    leftovers.partial[0] = '\0';
    throw Failure{"cannot write '" + target + "': " + std::strerror(error)};
  }
  path_ = leftovers.partial;
}

PartialFile::~PartialFile() {
  SignalsHeld held;
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
  leftovers.partial[0] = '\0';
}

bool PartialFile::moveOnto() {
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return false;
  SignalsHeld held;
  if (rename(path_.c_str(), target_.c_str()) != 0) return false;
  path_.clear();
  leftovers.partial[0] = '\0';
  return true;
}

void noteRunningChild(pid_t child) { leftovers.child = child; }

}  // namespace zofcc
