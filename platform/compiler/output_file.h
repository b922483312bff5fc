// The output path, checked as compilers check theirs: never one of the inputs, never replacing
// what is not a regular file.
#pragma once

#include <string>

namespace zofcc {

// Throws the Failure that placing an output at `output` would meet now: the output is the
// source itself under any name (same device and inode), or it is a directory, FIFO, socket or
// block device, or a symbolic link to a missing file. Run before building, so that a refusal
// costs no compile.
void checkOutput(const std::string& output, const std::string& source);

// Puts the finished file `finished` at `output`, after the same checks: a new or regular file is
// replaced in one step by a file written beside it (through a symbolic link, the file it names);
// a character device such as /dev/null is written through. On failure nothing is left behind.
void placeOutput(const std::string& finished, const std::string& output,
                 const std::string& source);

}  // namespace zofcc
