// The file image of a code object. The digest is zlib's CRC-32 of the whole file except the four
// bytes that hold it, so any changed, added or missing byte shows, the digest's own included; a
// file the compiler driver did not finish has no digest note at all. It detects damage, not
// forgery: a code object is trusted like a plugin.
#include "modules/object_image.h"

#include <elf.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "zof/zof_code_object.h"

namespace zof::object_image {

namespace {

using Bytes = std::span<const std::byte>;

constexpr uint32_t kDigestBytes = 4;

bool inside(Bytes image, uint64_t offset, uint64_t size) {
  return offset <= image.size() && size <= image.size() - offset;
}

template <class T>
T readAt(Bytes image, uint64_t offset) {  // the caller checked that it lies inside
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

struct Headers {
  std::vector<Elf64_Phdr> segments;
  std::vector<Elf64_Shdr> sections;
};

// The image's program and section headers, when they and the file contents they describe all
// lie inside the image.
std::optional<Headers> readHeaders(Bytes image) {
  if (image.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  const auto header = readAt<Elf64_Ehdr>(image, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_ident[EI_VERSION] != EV_CURRENT ||
      header.e_type != ET_DYN || header.e_machine != EM_X86_64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0)
    return std::nullopt;
  if (!inside(image, header.e_phoff, uint64_t(header.e_phnum) * sizeof(Elf64_Phdr)) ||
      !inside(image, header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr)))
    return std::nullopt;
  Headers headers;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = readAt<Elf64_Phdr>(image, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (!inside(image, segment.p_offset, segment.p_filesz)) return std::nullopt;
    headers.segments.push_back(segment);
  }
  for (uint16_t i = 0; i < header.e_shnum; ++i) {
    const auto section = readAt<Elf64_Shdr>(image, header.e_shoff + i * sizeof(Elf64_Shdr));
    if (section.sh_type != SHT_NOBITS && !inside(image, section.sh_offset, section.sh_size))
      return std::nullopt;
    headers.sections.push_back(section);
  }
  return headers;
}

uint64_t alignUp(uint64_t value, uint64_t align) { return (value + align - 1) / align * align; }

// Where the digest lies: the description of the image's one digest note. Nothing when there is
// none, more than one, or a note segment does not parse.
std::optional<uint64_t> digestOffset(Bytes image, const Headers& headers) {
  std::optional<uint64_t> found;
  for (const Elf64_Phdr& segment : headers.segments) {
    if (segment.p_type != PT_NOTE) continue;
    const uint64_t align = segment.p_align == 8 ? 8 : 4;  // as the dynamic loader reads notes
    const uint64_t end = segment.p_offset + segment.p_filesz;
    for (uint64_t at = segment.p_offset; at < end;) {
      if (end - at < sizeof(Elf64_Nhdr)) return std::nullopt;
      const auto note = readAt<Elf64_Nhdr>(image, at);
      const uint64_t nameAt = at + sizeof note;
      const uint64_t descriptionAt = nameAt + alignUp(note.n_namesz, align);
      at = descriptionAt + alignUp(note.n_descsz, align);
      if (at > end) return std::nullopt;
      const char kName[] = ZOF_CODE_OBJECT_NOTE_NAME;
      const bool digest = note.n_type == ZOF_CODE_OBJECT_NOTE_DIGEST &&
                          note.n_namesz == sizeof kName && note.n_descsz == kDigestBytes &&
                          std::memcmp(image.data() + nameAt, kName, sizeof kName) == 0;
      if (!digest) continue;
      if (found) return std::nullopt;
      found = descriptionAt;
    }
  }
  return found;
}

uint32_t digestOf(Bytes image, uint64_t digestAt) {
  const auto* bytes = reinterpret_cast<const Bytef*>(image.data());
  uLong crc = crc32_z(0, bytes, digestAt);
  const uint64_t rest = digestAt + kDigestBytes;
  return static_cast<uint32_t>(crc32_z(crc, bytes + rest, image.size() - rest));
}

bool exportsCodeObjectTable(Bytes image, const Headers& headers) {
  for (const Elf64_Shdr& symbols : headers.sections) {
    if (symbols.sh_type != SHT_DYNSYM) continue;
    if (symbols.sh_entsize != sizeof(Elf64_Sym) || symbols.sh_link >= headers.sections.size())
      return false;
    const Elf64_Shdr& names = headers.sections[symbols.sh_link];
    if (names.sh_type != SHT_STRTAB) return false;
    for (uint64_t i = 0; i < symbols.sh_size / sizeof(Elf64_Sym); ++i) {
      const auto symbol = readAt<Elf64_Sym>(image, symbols.sh_offset + i * sizeof(Elf64_Sym));
      if (symbol.st_name >= names.sh_size) continue;
      const auto* name = reinterpret_cast<const char*>(image.data() + names.sh_offset + symbol.st_name);
      if (std::string_view(name, strnlen(name, names.sh_size - symbol.st_name)) ==
              ZOF_CODE_OBJECT_SYMBOL &&
          ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL &&
          ELF64_ST_VISIBILITY(symbol.st_other) == STV_DEFAULT && symbol.st_shndx != SHN_UNDEF)
        return true;
    }
  }
  return false;
}

}  // namespace

bool stampDigest(std::span<std::byte> image) {
  const std::optional<Headers> headers = readHeaders(image);
  if (!headers) return false;
  const std::optional<uint64_t> at = digestOffset(image, *headers);
  if (!at) return false;
  const uint32_t digest = digestOf(image, *at);
  std::memcpy(image.data() + *at, &digest, sizeof digest);
  return true;
}

bool isCodeObject(Bytes image) {
  const std::optional<Headers> headers = readHeaders(image);
  if (!headers) return false;
  const std::optional<uint64_t> at = digestOffset(image, *headers);
  return at && readAt<uint32_t>(image, *at) == digestOf(image, *at) &&
         exportsCodeObjectTable(image, *headers);
}

}  // namespace zof::object_image
