// Running the host compiler: a program started with an argument vector (never through a
// shell), its output kept in a file.
#pragma once

#include <string>
#include <vector>

namespace zofcc {

struct RunResult {
  bool started = false;  // false when the program could not be started
  int status = -1;       // exit status, or 128 + the signal that ended it
};

// Runs `arguments[0]` with `arguments` and TMPDIR set to `temporaryDirectory`, standard input
// from /dev/null and standard output and error into the file `outputPath`, and waits for it.
// It runs in a process group of its own, which a signal that ends zofcc ends too.
RunResult runProgram(const std::vector<std::string>& arguments, const std::string& outputPath,
                     const std::string& temporaryDirectory);

}  // namespace zofcc
