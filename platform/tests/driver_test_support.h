// Running the kernel compiler driver from a test: a private workspace with a temporary directory
// of its own for the driver (TMPDIR), and the driver started with an argument vector.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <catch2/catch_test_macros.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace zof::test {

inline std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private directory holding the test's files, with a temporary directory "tmp" for the driver,
// removed with its contents.
struct Workspace {
  std::filesystem::path root;
  Workspace() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zofcc-test-XXXXXX";
    REQUIRE(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    std::filesystem::create_directory(root / "tmp");
  }
  ~Workspace() { std::filesystem::remove_all(root); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  std::string write(const std::string& name, const std::string& contents) const {
    std::ofstream(root / name, std::ios::binary) << contents;
    return (root / name).string();
  }
  std::string path(const std::string& name) const { return (root / name).string(); }
  bool temporaryDirectoryEmpty() const { return std::filesystem::is_empty(root / "tmp"); }
};

struct DriverRun {
  int status = -1;     // exit status, or 128 + the signal that ended the driver
  std::string errors;  // standard error
};

// Starts the driver with `arguments` in the workspace, with the workspace's temporary directory
// and its standard error in the workspace's file "driver.stderr"; returns its process id.
inline pid_t StartDriver(const Workspace& workspace, const std::vector<std::string>& arguments) {
  std::vector<std::string> argumentStrings = {ZOF_KERNEL_COMPILER};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argumentStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentStrings = {"TMPDIR=" + workspace.path("tmp")};
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string(*entry).rfind("TMPDIR=", 0) != 0) environmentStrings.push_back(*entry);
  std::vector<char*> envp;
  for (std::string& entry : environmentStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string errorsPath = workspace.path("driver.stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workspace.root.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  REQUIRE(spawned == 0);
  return pid;
}

// Waits for the driver started with StartDriver and takes its standard error.
inline DriverRun FinishDriver(const Workspace& workspace, pid_t pid) {
  int status = 0;
  REQUIRE(waitpid(pid, &status, 0) == pid);
  DriverRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.errors = FileContents(workspace.path("driver.stderr"));
  std::filesystem::remove(workspace.path("driver.stderr"));
  return run;
}

inline DriverRun RunDriver(const Workspace& workspace, const std::vector<std::string>& arguments) {
  return FinishDriver(workspace, StartDriver(workspace, arguments));
}

}  // namespace zof::test
