// Stamping a linked code object with its digest (the format is in object_image.h, shared with
// the loader).
#include "object_digest.h"

#include <fstream>
#include <iterator>
#include <span>

#include "modules/object_image.h"

namespace zofcc {

bool stampDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return false;
  if (!zof::object_image::stampDigest(std::as_writable_bytes(std::span(image)))) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  out.close();
  return out.good();
}

}  // namespace zofcc
