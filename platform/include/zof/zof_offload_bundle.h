// The compiler's offload bundle: the device code of one source as a binary image of entries,
// each named by a target identifier. A source whose device code is a generic SPIR-V module
// registers such a bundle instead of a device-code table (zof_code_object.h).
//
// Image layout, little-endian, every offset counted from the image's first byte:
//
//   offset 0   8 bytes   magic ZOF_OFFLOAD_IMAGE_MAGIC ("ZOFBUNDL")
//   offset 8   uint32    format version, ZOF_OFFLOAD_IMAGE_VERSION
//   offset 12  uint32    number of entries N
//   offset 16  N records of four uint32: identifier offset, identifier size, content offset,
//              content size
//   then       the identifiers (ASCII, not terminated) and the contents; every range lies inside
//              the image, and contents start at multiples of 8 bytes
//
// An identifier is "<kind>-<arch>-<vendor>-<os>-<environment>-<processor>": the offload kind,
// the four fields of the target triple (none of them holds '-', the environment may be empty)
// and the processor (the rest, possibly empty). Identifiers within a bundle are distinct. The
// host entry, ZOF_OFFLOAD_HOST_ENTRY, has no content; device entries have the kind "zof" and
// name either a concrete processor or the generic SPIR-V target, ZOF_OFFLOAD_SPIRV_ENTRY, whose
// content is a SPIR-V module.
//
// What a program passes to __zofRegisterFatBinary is a zof_offload_wrapper: the image's address
// and size, behind a magic word that tells it apart from a zof_code_bundle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ZOF_OFFLOAD_WRAPPER_MAGIC 0x57464f5au  // "ZOFW"
#define ZOF_OFFLOAD_WRAPPER_VERSION 1u
#define ZOF_OFFLOAD_IMAGE_MAGIC "ZOFBUNDL"
#define ZOF_OFFLOAD_IMAGE_VERSION 1u
#define ZOF_OFFLOAD_KIND "zof"
#define ZOF_OFFLOAD_HOST_ENTRY "host-x86_64-unknown-linux-gnu-"
#define ZOF_OFFLOAD_SPIRV_PROCESSOR "spirv-generic"
#define ZOF_OFFLOAD_SPIRV_ENTRY ZOF_OFFLOAD_KIND "-spirv64-unknown-unknown--" ZOF_OFFLOAD_SPIRV_PROCESSOR

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zof_offload_wrapper {
  uint32_t magic;    // ZOF_OFFLOAD_WRAPPER_MAGIC
  uint32_t version;  // ZOF_OFFLOAD_WRAPPER_VERSION
  const void* image;
  uint64_t imageSize;
} zof_offload_wrapper;

#ifdef __cplusplus
}

#include <cstdlib>
#include <string>
#include <vector>

#include "zof/zof_runtime.h"

namespace zof::offload {

struct Entry {
  std::string identifier;
  std::vector<unsigned char> content;
};

// The image of a bundle of `entries`, in their order: what tools that make bundles write.
inline std::vector<unsigned char> writeBundle(const std::vector<Entry>& entries) {
  std::vector<unsigned char> image(ZOF_OFFLOAD_IMAGE_MAGIC, ZOF_OFFLOAD_IMAGE_MAGIC + 8);
  auto put = [&image](size_t at, uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) image[at + byte] = (value >> (8 * byte)) & 0xff;
  };
  auto append = [&image](const void* bytes, size_t size, size_t alignment) {
    image.resize((image.size() + alignment - 1) / alignment * alignment);
    const size_t at = image.size();
    image.insert(image.end(), static_cast<const unsigned char*>(bytes),
                 static_cast<const unsigned char*>(bytes) + size);
    return static_cast<uint32_t>(at);
  };
  image.resize(16 + 16 * entries.size());
  put(8, ZOF_OFFLOAD_IMAGE_VERSION);
  put(12, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const size_t record = 16 + 16 * i;
    put(record, append(entry.identifier.data(), entry.identifier.size(), 1));
    put(record + 4, static_cast<uint32_t>(entry.identifier.size()));
    put(record + 8, append(entry.content.data(), entry.content.size(), 8));
    put(record + 12, static_cast<uint32_t>(entry.content.size()));
  }
  return image;
}

}  // namespace zof::offload

// ---------------------------------------------------------------------------------------------
// Registration: what the compiler emits for a source whose device code is an offload bundle.
//
//   ZOF_REGISTER_OFFLOAD_KERNELS(zofSpirvTest_offload_bundle, kernel);
//
// at file scope after the kernels, where the build defines the bundle's wrapper under that name
// (cmake/ZofOffload.cmake).

namespace zof::device {

template <class Tag, const zof_offload_wrapper& Bundle, auto... Kernels>
class OffloadModule {
 public:
  OffloadModule() {
    static std::string names[] = {linkageNameOf<Kernels>()...};
    static const char* nameTexts[sizeof...(Kernels)];
    for (size_t i = 0; i < sizeof...(Kernels); ++i) nameTexts[i] = names[i].c_str();
    static const void* const hostHandles[] = {reinterpret_cast<const void*>(Kernels)...};
    SourceRegistration<Tag>::registerCode(&Bundle, nameTexts, hostHandles, sizeof...(Kernels));
  }
};

}  // namespace zof::device

#define ZOF_REGISTER_OFFLOAD_KERNELS(bundle, ...) \
  extern const zof_offload_wrapper bundle;        \
  namespace {                                     \
  struct zof_offload_module_tag {};               \
  }                                               \
  static const ::zof::device::OffloadModule<zof_offload_module_tag, bundle, __VA_ARGS__> \
      zof_offload_module
#endif
