// The last step of a code object's build: the linked object gets the digest that the runtime's
// loader checks before it maps anything of the file.
#pragma once

#include <string>

namespace zofcc {

// Writes the digest into the digest note of the linked code object at `path`, in place. False
// when the file cannot be read or written, or carries no digest note.
bool stampDigest(const std::string& path);

}  // namespace zofcc
