// What a run of zofcc makes on the way and must not leave behind: its temporary directory, the
// output while it is being written, and the host compiler while it runs. All of it goes when the
// run ends, also when SIGINT, SIGTERM or SIGHUP end it (SIGKILL cannot be caught).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace zofcc {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP; a signal ignored at start stays ignored.
// A handled signal removes what is listed below, then ends the run as that signal does.
void removeLeftoversOnSignals();

// Blocks the three signals while it lives, so that what is listed for removal is never seen
// half-updated and a child is known before a signal can end the run.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  // The signal mask from before, for a child to start with.
  const sigset_t& previousMask() const { return previous_; }

 private:
  sigset_t previous_;
};

// A private directory under $TMPDIR (or /tmp) for intermediate files, removed with everything in
// it; the host compiler keeps its own temporary files there too.
class WorkDirectory {
 public:
  WorkDirectory();
  ~WorkDirectory();
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A new file beside `target` (same directory, hidden name ".zofcc-XXXXXX") that becomes `target`
// in one step with moveOnto, and is removed otherwise.
class PartialFile {
 public:
  explicit PartialFile(const std::string& target);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  int fd() const { return fd_; }
  // Closes the file and renames it over `target_`; false with errno set when that fails.
  bool moveOnto();

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
};

// The running child, in a process group of its own that a handled signal kills and reaps before
// the files go; 0 when none runs. Set with the signals held.
void noteRunningChild(pid_t child);

}  // namespace zofcc
