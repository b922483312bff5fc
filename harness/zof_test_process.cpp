// The child-process spawner. Everything the child needs (argument vector, environment, capture
// file) is made in the parent before fork: between fork and exec the child only redirects its
// output and calls execvpe, which allocates nothing and so is safe in a process that has threads.
#include "zof_test_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch_test_macros.hpp>
#include <cerrno>
#include <random>
#include <sstream>

#include "zof_test_context.h"

extern char** environ;

namespace zof {

namespace {

constexpr int kCaptureNameTries = 100;

// "NAME=value" strings of the child's environment: this process's, without the removed and the
// set names, then the set ones.
std::vector<std::string> childEnvironment(const std::set<std::string>& cleared,
                                          const std::map<std::string, std::string>& set) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (cleared.count(name) == 0 && set.count(name) == 0) entries.push_back(text);
  }
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
}

}  // namespace

int CreateCaptureFile(std::string& path, const std::function<std::string()>& nextName) {
  std::string candidate = path;
  for (int attempt = 0; attempt < kCaptureNameTries; ++attempt) {
    const int fd =
        open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
    candidate = nextName();
  }
  return -1;
}

std::string SpawnProc::getRandomString(size_t len) {
  std::random_device device;
  std::mt19937 engine(device());
  std::uniform_int_distribution<unsigned long> letter(0, 25);
  std::string text;
  for (size_t i = 0; i < len; ++i) text += static_cast<char>('a' + letter(engine));
  return text;
}

std::vector<std::string> SpawnProc::splitArgs(const std::string& s) {
  std::istringstream stream(s);
  std::vector<std::string> tokens;
  for (std::string token; stream >> token;) tokens.push_back(token);
  return tokens;
}

SpawnProc::SpawnProc(std::string exeName, bool captureOutput, bool captureStderr)
    : exeName_(std::move(exeName)), captureOutput_(captureOutput), captureStderr_(captureStderr) {
  if (!fs::path(exeName_).is_absolute())
    exeName_ = (fs::path(TestContext::get().currentPath()) / exeName_).string();
  if (TestContext::get().isWindows() && fs::path(exeName_).extension().empty()) exeName_ += ".exe";
  {
    INFO("Testing that exe exists: " << exeName_);
    REQUIRE(fs::exists(exeName_));
  }
  tmpFileName_ = (fs::temp_directory_path() / getRandomString(6)).string();
  INFO("Testing that capture file does not exist already: " << tmpFileName_);
  REQUIRE(!fs::exists(tmpFileName_));
}

SpawnProc::~SpawnProc() {
  if (captureFd_ >= 0) close(captureFd_);
}

void SpawnProc::setEnv(const std::string& key, const std::string& value) {
  clearedEnv_.erase(key);
  envVars_[key] = value;
}

void SpawnProc::clearEnv(const std::string& key) {
  envVars_.erase(key);
  clearedEnv_.insert(key);
}

int SpawnProc::doSpawn(const std::vector<std::string>& arguments) {
  std::vector<std::string> argumentStrings = {exeName_};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointersTo(argumentStrings);
  std::vector<std::string> environmentStrings = childEnvironment(clearedEnv_, envVars_);
  std::vector<char*> envp = pointersTo(environmentStrings);
  // A file that cannot be created leaves the child's output where it is, as before.
  int capture = -1;
  if (captureOutput_)
    capture = CreateCaptureFile(tmpFileName_, [this] {
      return (fs::temp_directory_path() / getRandomString(6)).string();
    });

  process_ = fork();
  if (process_ == 0) {
    if (capture >= 0) {
      dup2(capture, STDOUT_FILENO);
      if (captureStderr_) dup2(capture, STDERR_FILENO);
    }
    // Exec as execvp does (the path is absolute, so PATH is not searched): a file without an
    // interpreter line runs through the shell.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (process_ < 0) {
    if (capture >= 0) {
      close(capture);
      unlink(tmpFileName_.c_str());
    }
    return -1;
  }
  captureFd_ = capture;
  spawned_ = true;
  return 0;
}

int SpawnProc::doWait() {
  if (!spawned_) return -1;
  int status = 0;
  int waitError = 0;
  for (;;) {
    if (waitpid(process_, &status, 0) < 0) {
      if (errno == EINTR) continue;
      waitError = errno;
      break;
    }
    if (!WIFSTOPPED(status)) break;
  }
  // A child whose capture file could not be made leaves no output, not the previous child's.
  if (waitError == 0 && captureOutput_) resultStr_ = captureFd_ >= 0 ? readAll(captureFd_) : "";
  if (captureFd_ >= 0) {
    close(captureFd_);
    captureFd_ = -1;
    unlink(tmpFileName_.c_str());
  }
  if (waitError != 0) return waitError;
  spawned_ = false;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int SpawnProc::spawn(std::string commandLineArgs) { return doSpawn(splitArgs(commandLineArgs)); }

int SpawnProc::wait() { return asyncFuture_.valid() ? asyncFuture_.get() : doWait(); }

int SpawnProc::run(std::string commandLineArgs) {
  return runWithArguments(splitArgs(commandLineArgs));
}

int SpawnProc::runWithArguments(const std::vector<std::string>& arguments) {
  const int spawned = doSpawn(arguments);
  return spawned != 0 ? spawned : doWait();
}

void SpawnProc::run_async(std::string commandLineArgs) {
  asyncFuture_ = std::async(std::launch::async,
                            [this, commandLineArgs] { return run(commandLineArgs); });
}

Process SpawnProc::getProcess() const { return process_; }

std::string SpawnProc::getOutput() { return resultStr_; }

}  // namespace zof
