// Code-object files. A code object is a shared object; loading it runs its code in the process,
// so only regular files are read, and only an image that zofcc finished and that arrived
// undamaged (object_image.h) is handed to the dynamic loader: a foreign library's constructors
// never run, and damage is refused before anything is mapped. A file made to pass the digest is
// trusted like a plugin and may fault the process. The table it exports is validated before use.
// Each load maps a private copy from a memory file: the dynamic loader hands out one instance per
// file name, and the copy's name is its own.
#include "modules/code_object.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "modules/object_image.h"

namespace zof::rt {

namespace {

constexpr off_t kMaxFileBytes = off_t(1) << 30;
constexpr uint32_t kMaxEntries = 4096;
constexpr uint32_t kMaxTableItems = 1u << 16;
constexpr uint32_t kMaxParams = 1024;
constexpr uint32_t kMaxParamBytes = 1u << 20;
constexpr size_t kMaxNameBytes = 4096;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

zofError_t readRegularFile(const char* path, std::vector<std::byte>* bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before fstat can refuse it.
  FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0)
    return errno == ENOENT || errno == ENOTDIR ? zofErrorFileNotFound : zofErrorInvalidValue;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return zofErrorInvalidValue;
  if (info.st_size > kMaxFileBytes) return zofErrorInvalidImage;
  bytes->resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t got = read(file.get(), bytes->data() + done, bytes->size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return zofErrorInvalidValue;
    if (got == 0) break;  // the file shrank meanwhile: what was read is what is checked
    done += static_cast<size_t>(got);
  }
  bytes->resize(done);
  return zofSuccess;
}

bool validName(const char* name) {
  return name != nullptr && name[0] != '\0' && strnlen(name, kMaxNameBytes) < kMaxNameBytes;
}

bool validKernel(const zof_kernel_entry& kernel) {
  if (!validName(kernel.name) || kernel.invoke == nullptr || kernel.paramCount > kMaxParams)
    return false;
  if (kernel.paramCount > 0 && kernel.params == nullptr) return false;
  for (const zof_param_layout& param : std::span(kernel.params, kernel.paramCount)) {
    bool powerOfTwo = param.align != 0 && (param.align & (param.align - 1)) == 0;
    if (!powerOfTwo || param.align > alignof(std::max_align_t) || param.size > kMaxParamBytes)
      return false;
  }
  return true;
}

bool validVariable(const zof_variable_entry& variable) {
  return validName(variable.name) && variable.address != nullptr && variable.size > 0 &&
         (variable.flags == zof_variable_device || variable.flags == zof_variable_managed);
}

bool validEntry(const zof_code_entry& entry) {
  if (!validName(entry.processor) || entry.kernelCount > kMaxTableItems ||
      entry.variableCount > kMaxTableItems)
    return false;
  if ((entry.kernelCount > 0 && entry.kernels == nullptr) ||
      (entry.variableCount > 0 && entry.variables == nullptr))
    return false;
  for (const zof_kernel_entry& kernel : std::span(entry.kernels, entry.kernelCount))
    if (!validKernel(kernel)) return false;
  for (const zof_variable_entry& variable : std::span(entry.variables, entry.variableCount))
    if (!validVariable(variable)) return false;
  return true;
}

bool validBundle(const zof_code_bundle* bundle) {
  if (bundle == nullptr || bundle->magic != ZOF_CODE_BUNDLE_MAGIC ||
      bundle->version != ZOF_CODE_BUNDLE_VERSION || bundle->entryCount == 0 ||
      bundle->entryCount > kMaxEntries || bundle->entries == nullptr)
    return false;
  for (const zof_code_entry& entry : std::span(bundle->entries, bundle->entryCount))
    if (!validEntry(entry)) return false;
  return true;
}

// A memory file holding `image`, or -1.
int copyToMemoryFile(std::span<const std::byte> image) {
  FileDescriptor file(memfd_create("zof-code-object", MFD_CLOEXEC));
  if (file.get() < 0) return -1;
  size_t done = 0;
  while (done < image.size()) {
    ssize_t written = write(file.get(), image.data() + done, image.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    done += static_cast<size_t>(written);
  }
  return file.release();
}

}  // namespace

zofError_t LoadedCode::load(const char* path, std::unique_ptr<LoadedCode>* out) {
  std::vector<std::byte> image;
  if (zofError_t error = readRegularFile(path, &image); error != zofSuccess) return error;
  if (!object_image::isCodeObject(image)) return zofErrorInvalidImage;
  FileDescriptor memoryFile(copyToMemoryFile(image));
  if (memoryFile.get() < 0) return zofErrorOutOfMemory;
  void* library = dlopen(procPath(memoryFile.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return zofErrorInvalidImage;
  auto entry = reinterpret_cast<zof_code_object_entry_fn>(dlsym(library, ZOF_CODE_OBJECT_SYMBOL));
  const zof_code_bundle* bundle = entry != nullptr ? entry() : nullptr;
  if (!validBundle(bundle)) {
    dlclose(library);
    return zofErrorInvalidImage;
  }
  out->reset(new LoadedCode(library, memoryFile.release(), bundle));
  return zofSuccess;
}

LoadedCode::~LoadedCode() {
  dlclose(library_);
  // An object the loader keeps resident (it cannot always unload one) is found by its name from
  // then on: its memory file stays open, so that no later load can be given that name.
  const std::string name = procPath(memoryFile_);
  if (void* resident = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(resident);
    return;
  }
  close(memoryFile_);
}

const zof_code_entry* LoadedCode::entryFor(const std::string& processor) const {
  for (const zof_code_entry& entry : std::span(bundle_->entries, bundle_->entryCount))
    if (processor == entry.processor) return &entry;
  return nullptr;
}

}  // namespace zof::rt
