// The file image of a code object, as zofcc finishes it and as the loader checks it before
// anything of it is mapped: an ELF shared object carrying a digest note and exporting the
// device-code table. Shared by the compiler driver and the runtime; every read is bounds-checked.
#pragma once

#include <cstddef>
#include <span>

namespace zof::object_image {

// Writes the digest into the image's digest note (ZOF_CODE_OBJECT_DIGEST_NOTE). False when the
// image is no well-formed shared object or does not carry exactly one such note.
bool stampDigest(std::span<std::byte> image);

// True when `image` is a well-formed 64-bit x86-64 shared object (headers, and the parts of the
// file they describe, inside it) whose digest note matches the rest of the file, and which
// exports the code-object entry point. A file is refused before it is mapped unless this holds.
bool isCodeObject(std::span<const std::byte> image);

}  // namespace zof::object_image
