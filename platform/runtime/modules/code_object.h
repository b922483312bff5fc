// Code-object files: reading one, mapping a private instance of it into the process, and
// validating its device-code table before anything uses it.
#pragma once

#include <memory>
#include <string>

#include "runtime.h"
#include "zof/zof_code_object.h"

namespace zof::rt {

// One load of a code-object file. Every load maps a private copy, so two loads of one file never
// share variables. Unmapped when destroyed.
class LoadedCode {
 public:
  // Loads the regular file `path`: zofErrorFileNotFound when it does not exist,
  // zofErrorInvalidValue when it is no regular file or cannot be read, zofErrorInvalidImage
  // when it is not an undamaged code object built by zofcc with a well-formed table; nothing of
  // such a file is mapped, unless only its table is wrong.
  static zofError_t load(const char* path, std::unique_ptr<LoadedCode>* out);
  ~LoadedCode();
  LoadedCode(const LoadedCode&) = delete;
  LoadedCode& operator=(const LoadedCode&) = delete;

  const zof_code_bundle& bundle() const { return *bundle_; }
  // The device code built for `processor`, or null.
  const zof_code_entry* entryFor(const std::string& processor) const;

 private:
  LoadedCode(void* library, int memoryFile, const zof_code_bundle* bundle)
      : library_(library), memoryFile_(memoryFile), bundle_(bundle) {}

  void* library_;
  int memoryFile_;  // the private copy; its /proc path is the library's name while it is loaded
  const zof_code_bundle* bundle_;
};

}  // namespace zof::rt
