// The child-process spawner of the module tests: starts a program with environment changes,
// waits for it, and returns its exit status with its standard output captured in a private file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zof_test_filesystem.h"

using Process = pid_t;

namespace zof {

// Creates the capture file `path` for the calling process alone (never following a link, mode
// 0600, failing when the name exists). When the name is taken, by a file or a link planted there,
// it takes the names `nextName` gives instead, a bounded number of times, and stores the name it
// created in `path`. Returns the open descriptor (close-on-exec), or -1.
int CreateCaptureFile(std::string& path, const std::function<std::string()>& nextName);

class SpawnProc {
  std::string getRandomString(size_t len);
  static std::vector<std::string> splitArgs(const std::string& s);
  int doSpawn(const std::vector<std::string>& arguments);
  int doWait();

 public:
  SpawnProc(std::string exeName, bool captureOutput, bool captureStderr);
  void setEnv(const std::string& key, const std::string& value);
  void clearEnv(const std::string& key);
  int spawn(std::string commandLineArgs);
  int wait();
  // The child's exit status, 128 + the signal that ended it, 127 when the program could not be
  // executed, -1 when no child could be created, or the errno of a failed wait.
  int run(std::string commandLineArgs);
  // The same with the arguments as a vector, each passed as it is (no splitting).
  int runWithArguments(const std::vector<std::string>& arguments);
  void run_async(std::string commandLineArgs);
  Process getProcess() const;
  // What the last run's child wrote to the capture file; empty when the file could not be made.
  std::string getOutput();
  ~SpawnProc();
  SpawnProc(const SpawnProc&) = delete;
  SpawnProc& operator=(const SpawnProc&) = delete;

 private:
  std::string exeName_;
  std::string resultStr_;
  std::string tmpFileName_;
  bool captureOutput_;
  bool captureStderr_;
  Process process_ = 0;
  bool spawned_ = false;
  std::future<int> asyncFuture_;
  std::map<std::string, std::string> envVars_;
  std::set<std::string> clearedEnv_;
  int captureFd_ = -1;  // the capture file of the running child, opened by this process
};

}  // namespace zof
