// The child-process spawner: argument splitting, environment changes, exit statuses, output
// capture, and a capture file that nobody else can pre-create or redirect.
#include <sys/stat.h>
#include <unistd.h>

#include <catch2/catch_test_macros.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "zof_test_process.h"

namespace {

// The path of the spawn_probe program that these tests start.
const std::string kProbe = ZOF_SPAWN_PROBE;

std::string FileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file is read as bytes; a file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private temporary directory that the spawner uses (TMPDIR) while the object lives.
struct PrivateTemporaryDirectory {
  std::string path;
  std::string previous;
  bool hadPrevious;
  // The earlier TMPDIR is saved so that the destructor can put it back, or remove it if it was
  // unset.
  PrivateTemporaryDirectory() {
    const char* value = std::getenv("TMPDIR");
    hadPrevious = value != nullptr;
    previous = hadPrevious ? value : "";
    path = (fs::temp_directory_path() / "zof-spawner-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string in place and creates a directory that only this
    // user can open.
    REQUIRE(mkdtemp(path.data()) != nullptr);
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~PrivateTemporaryDirectory() {
    if (hadPrevious)
      setenv("TMPDIR", previous.c_str(), 1);
    else
      unsetenv("TMPDIR");
    fs::remove_all(path);
  }
  // Used after runs to check that the spawner removed each capture file.
  bool empty() const { return fs::is_empty(path); }
};

}  // namespace

TEST_CASE("The spawner splits its argument string on whitespace and captures the output") {
  PrivateTemporaryDirectory temporary;
  zof::SpawnProc proc(kProbe, true, false);
  CHECK(proc.run("") == 0);
  CHECK(proc.getOutput() == "no arguments\n");
  // An unknown command makes the probe exit with 100, which run returns.
  CHECK(proc.run("1") == 100);
  // Spaces and tabs split the string and empty pieces are dropped; quotes are kept as ordinary
  // characters.
  CHECK(proc.run("  args one  two\tthree \"four\"  ") == 0);
  CHECK(proc.getOutput() == "[one]\n[two]\n[three]\n[\"four\"]\n");
  // Without standard-error capture, only standard output is captured.
  CHECK(proc.run("both") == 0);
  CHECK(proc.getOutput() == "to standard output\n");
  CHECK(temporary.empty());

  zof::SpawnProc both(kProbe, true, true);
  CHECK(both.run("both") == 0);
  // With the third constructor argument true, standard error is captured too; the probe flushes
  // standard output before it writes to standard error, so the order is fixed.
  CHECK(both.getOutput() == "to standard output\nto standard error\n");
  CHECK(temporary.empty());
}

TEST_CASE("The child's environment has the removals, then the settings, applied") {
  PrivateTemporaryDirectory temporary;
  zof::SpawnProc proc(kProbe, true, false);
  // The later setting wins, and the removal of ZOF_SPAWN_REMOVED_THEN_SET does not undo its
  // setting even though it was asked for first.
  proc.setEnv("ZOF_SPAWN_SETTING", "first");
  proc.setEnv("ZOF_SPAWN_SETTING", "second");
  proc.clearEnv("PATH");
  proc.clearEnv("ZOF_SPAWN_REMOVED_THEN_SET");
  proc.setEnv("ZOF_SPAWN_REMOVED_THEN_SET", "set");
  // TMPDIR is not changed, so the child inherits this test's private directory.
  REQUIRE(proc.run("env ZOF_SPAWN_SETTING PATH ZOF_SPAWN_REMOVED_THEN_SET TMPDIR") == 0);
  CHECK(proc.getOutput() == "ZOF_SPAWN_SETTING=second\nPATH unset\nZOF_SPAWN_REMOVED_THEN_SET=set\n"
                            "TMPDIR=" + temporary.path + "\n");
  // This process's own environment is untouched.
  CHECK(std::getenv("PATH") != nullptr);
  CHECK(std::getenv("ZOF_SPAWN_SETTING") == nullptr);
}

TEST_CASE("The spawner reports exit statuses, signals and programs that cannot run") {
  PrivateTemporaryDirectory temporary;
  zof::SpawnProc proc(kProbe, true, false);
  CHECK(proc.run("exit 3") == 3);
  // A child ended by a signal is reported as 128 plus the signal number: 128 + 9 = 137 and 128 +
  // 15 = 143.
  CHECK(proc.run("signal 9") == 137);
  CHECK(proc.run("signal 15") == 143);

  const std::string notExecutable = temporary.path + "/not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  REQUIRE(chmod(notExecutable.c_str(), 0600) == 0);
  {
    zof::SpawnProc cannotRun(notExecutable, true, false);
    // A file without execute permission gives 127 and no output.
    CHECK(cannotRun.run("") == 127);
    CHECK(cannotRun.getOutput().empty());
  }
  REQUIRE(fs::remove(notExecutable));

  // An executable file without an interpreter line runs through the shell, as with execvp.
  const std::string script = temporary.path + "/no-interpreter-line";
  std::ofstream(script) << "echo from the shell\nexit 6\n";
  REQUIRE(chmod(script.c_str(), 0700) == 0);
  {
    zof::SpawnProc shellScript(script, true, false);
    // The status of the script's own exit comes back.
    CHECK(shellScript.run("") == 6);
    CHECK(shellScript.getOutput() == "from the shell\n");
  }
  REQUIRE(fs::remove(script));

  proc.run_async("exit 5");
  CHECK(proc.wait() == 5);
  CHECK(temporary.empty());
}

TEST_CASE("A run whose capture file cannot be made leaves no output of an earlier run") {
  PrivateTemporaryDirectory temporary;
  zof::SpawnProc proc(kProbe, true, false);
  REQUIRE(proc.run("args earlier") == 0);
  REQUIRE(proc.getOutput() == "[earlier]\n");
  // The capture file's directory is gone: the child runs, its output is not captured.
  REQUIRE(fs::remove(temporary.path));
  CHECK(proc.run("exit 4") == 4);
  // The output must be empty, not the earlier run's "[earlier]\n".
  CHECK(proc.getOutput() == "");
}

TEST_CASE("A relative program name is resolved against the working directory of construction") {
  const fs::path previous = fs::current_path();
  // The working directory is restored before the run, so the run can only succeed if the bare name
  // was resolved when the object was built.
  fs::current_path(fs::path(kProbe).parent_path());
  zof::SpawnProc proc(fs::path(kProbe).filename().string(), true, false);
  fs::current_path(previous);
  CHECK(proc.run("args relative") == 0);
  CHECK(proc.getOutput() == "[relative]\n");
}

TEST_CASE("A file or link planted at the capture file's name is avoided, never written through") {
  PrivateTemporaryDirectory temporary;
  const std::string target = temporary.path + "/target";
  std::ofstream(target) << "precious";
  const std::string plantedLink = temporary.path + "/aaaaaa";
  const std::string plantedFile = temporary.path + "/bbbbbb";
  REQUIRE(symlink(target.c_str(), plantedLink.c_str()) == 0);
  std::ofstream(plantedFile) << "planted";

  std::string name = plantedLink;
  int tries = 0;
  // The given name is tried first; it is a symlink, so it is refused. The generator then offers an
  // existing file, which is also refused, and its second offer is a free name.
  const int fd = zof::CreateCaptureFile(name, [&] {
    ++tries;
    return tries == 1 ? plantedFile : temporary.path + "/cccccc";
  });
  REQUIRE(fd >= 0);
  CHECK(name == temporary.path + "/cccccc");
  CHECK(tries == 2);
  REQUIRE(write(fd, "captured", 8) == 8);
  close(fd);
  struct stat info {};
  REQUIRE(lstat(name.c_str(), &info) == 0);
  CHECK(S_ISREG(info.st_mode));
  // The created file is a regular file that only its owner can read or write, and neither planted
  // entry was written or replaced.
  CHECK((info.st_mode & 0777) == 0600);
  CHECK(FileContents(target) == "precious");
  CHECK(FileContents(plantedFile) == "planted");
  CHECK(fs::is_symlink(plantedLink));

  // A name that stays taken is given up after a bounded number of tries.
  std::string taken = plantedFile;
  // The generator always returns a name that is taken, so creation gives up with -1, and name
  // still holds the taken path.
  CHECK(zof::CreateCaptureFile(taken, [&] { return plantedFile; }) == -1);
  CHECK(taken == plantedFile);
}
