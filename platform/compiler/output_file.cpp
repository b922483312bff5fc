// Checking the output path and placing the finished code object there.
#include "output_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "failure.h"
#include "leftovers.h"

namespace zofcc {

namespace {

// Absent means nothing exists at the path yet, so the file will be created there.
enum class OutputKind { Absent, RegularFile, CharacterDevice };

struct OutputTarget {
  OutputKind kind;
  std::string path;  // where the file goes: for a regular file, the file itself, links resolved
};

Failure cannotWrite(const std::string& output, const std::string& reason) {
  return Failure{"cannot write '" + output + "': " + reason};
}

const char* kindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

OutputTarget resolveOutput(const std::string& output, const std::string& source) {
  struct stat info {};
  // stat follows links; on ENOENT, a successful lstat shows a link to a missing file, which is
  // refused, while any other error refuses the output outright.
  if (stat(output.c_str(), &info) != 0) {
    const int error = errno;
    struct stat link {};
    if (error == ENOENT && lstat(output.c_str(), &link) == 0)
      throw cannotWrite(output, "it is a symbolic link to a missing file");
    if (error != ENOENT) throw cannotWrite(output, std::strerror(error));
    return {OutputKind::Absent, output};
  }
  struct stat input {};
  // Matching device and inode catch the source reached by any path or link; if the source cannot
  // be stat'ed, this check is skipped.
  if (stat(source.c_str(), &input) == 0 && input.st_dev == info.st_dev &&
      input.st_ino == info.st_ino)
    throw Failure{"the output '" + output + "' is the source file '" + source + "'"};
  // A character device keeps the path as given, because the bytes are written through the device
  // node.
  if (S_ISCHR(info.st_mode)) return {OutputKind::CharacterDevice, output};
  if (!S_ISREG(info.st_mode)) throw cannotWrite(output, std::string("it is ") + kindName(info.st_mode));
  // Resolving links puts the partial file beside the real file, so the rename replaces the file a
  // link points to and leaves the link itself in place.
  char* resolved = realpath(output.c_str(), nullptr);
  if (resolved == nullptr) throw cannotWrite(output, std::strerror(errno));
  OutputTarget target{OutputKind::RegularFile, resolved};
  free(resolved);
  return target;
}

bool writeAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried, and a zero-byte write counts as failure so the
    // loop cannot spin.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

// A device keeps its node: the bytes go through it. Opened without creating or truncating, and
// checked again once open, so a node replaced meanwhile by a file is not overwritten.
void writeThroughDevice(const std::string& bytes, const std::string& output) {
  const int fd = open(output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw cannotWrite(output, std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
    close(fd);
    throw cannotWrite(output, "it changed while zofcc ran");
  }
  const bool written = writeAll(fd, bytes);
  // errno is saved here because close may overwrite it.
  const int writeError = errno;
  if (close(fd) != 0 || !written)
    throw cannotWrite(output, std::strerror(written ? errno : writeError));
}

void replaceFile(const std::string& bytes, const std::string& path, const std::string& output) {
  PartialFile partial(path);
  // umask can only be read by setting it, so it is restored at once; the output then gets 0666
  // minus the umask, like a newly created file, instead of the 0600 that mkstemp gives.
  const mode_t mask = umask(0);
  umask(mask);
  // The rename happens only after every byte is written; on any failure the PartialFile destructor
  // removes the temporary file, and an existing output stays as it was.
  if (fchmod(partial.fd(), 0666 & ~mask) != 0 || !writeAll(partial.fd(), bytes) ||
      !partial.moveOnto())
    throw cannotWrite(output, std::strerror(errno));
}

}  // namespace

void checkOutput(const std::string& output, const std::string& source) {
  // The same checks run before the build so that a bad output fails early; the result is dropped.
  resolveOutput(output, source);
}

void placeOutput(const std::string& finished, const std::string& output,
                 const std::string& source) {
  std::ifstream in(finished, std::ios::binary);
  if (!in) throw Failure{"cannot read the built code object of '" + source + "'"};
  // The whole object is read before the output is resolved, so a read failure leaves the output
  // untouched.
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // The output is resolved again because it may have changed since checkOutput.
  const OutputTarget target = resolveOutput(output, source);
  if (target.kind == OutputKind::CharacterDevice)
    writeThroughDevice(bytes, output);
  else
    replaceFile(bytes, target.path, output);
}

}  // namespace zofcc
