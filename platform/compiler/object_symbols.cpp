// Reading the marked symbols of a compiled object and naming them again in C++.
#include "object_symbols.h"

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "zof/zof_code_object.h"

namespace zofcc {

namespace {

template <class T>
bool readAt(const std::string& file, uint64_t offset, T* out) {
  // The remaining size is compared rather than offset + sizeof(T), so a huge offset cannot wrap
  // around and pass the check.
  if (offset > file.size() || sizeof(T) > file.size() - offset) return false;
  std::memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

// The NUL-terminated string at `offset` of the string table section `table`.
std::optional<std::string> stringAt(const std::string& file, const Elf64_Shdr& table,
                                    uint64_t offset) {
  // The table must lie inside the file, and the offset inside the table, before any byte of it is
  // read.
  if (table.sh_offset > file.size() || table.sh_size > file.size() - table.sh_offset ||
      offset >= table.sh_size)
    return std::nullopt;
  const char* start = file.data() + table.sh_offset + offset;
  const size_t length = strnlen(start, table.sh_size - offset);
  // A string that runs to the end of its table without a NUL is refused rather than read past the
  // table.
  if (length == table.sh_size - offset) return std::nullopt;
  return std::string(start, length);
}

// Linkage names of C++ entities never contain a dot; compiler-made clones of a function do.
bool nameable(const std::string& symbol) {
  return !symbol.empty() && symbol.find('.') == std::string::npos;
}

std::string demangled(const std::string& symbol) {
  if (symbol.rfind("_Z", 0) != 0) return symbol;  // extern "C", or a plain global variable
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  // When demangling fails, the raw symbol is used, and kernelExpression then sees it as unmangled.
  std::string name = status == 0 ? text.get() : symbol;
  // The source's unnamed namespace is the generated unit's own: its members need no prefix.
  const std::string unnamed = "(anonymous namespace)::";
  // Every occurrence is removed: "(anonymous namespace)::k(int)" becomes "k(int)".
  for (size_t at; (at = name.find(unnamed)) != std::string::npos;) name.erase(at, unnamed.size());
  return name;
}

}  // namespace

std::optional<MarkedSymbols> readMarkedSymbols(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return std::nullopt;
  const std::string file((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  // Only a 64-bit relocatable ELF object is read, with section headers of the expected size and a
  // section-name index inside the section count.
  if (!readAt(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_REL ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i)
    if (!readAt(file, header.e_shoff + i * sizeof(Elf64_Shdr), &sections[i])) return std::nullopt;
  const Elf64_Shdr& sectionNames = sections[header.e_shstrndx];

  MarkedSymbols marked;
  for (const Elf64_Shdr& table : sections) {
    // Every symbol table is scanned, as long as the string table it links to exists.
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size()) continue;
    const Elf64_Shdr& names = sections[table.sh_link];
    for (uint64_t offset = 0; offset + sizeof(Elf64_Sym) <= table.sh_size;
         offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      if (!readAt(file, table.sh_offset + offset, &symbol)) return std::nullopt;
      // Undefined symbols and symbols whose section index is out of range are skipped, since they
      // have no section name to test.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= sections.size()) continue;
      std::optional<std::string> section =
          stringAt(file, sectionNames, sections[symbol.st_shndx].sh_name);
      std::optional<std::string> name = stringAt(file, names, symbol.st_name);
      if (!section || !name || !nameable(*name)) continue;
      const int type = ELF64_ST_TYPE(symbol.st_info);
      // A symbol is taken only when both its section and its type match, and in the order of the
      // symbol table.
      if (*section == ZOF_KERNEL_SECTION && type == STT_FUNC) marked.kernels.push_back(*name);
      if (*section == ZOF_MANAGED_SECTION && type == STT_OBJECT) marked.variables.push_back(*name);
    }
  }
  return marked;
}

std::string kernelExpression(const std::string& symbol) {
  std::string name = demangled(symbol);
  // An unmangled name has no parameter list to cast to, so its plain address is used.
  if (name == symbol) return "(&" + name + ")";
  // "[return type ]qualified::name[<template arguments>](parameters)"
  size_t open = std::string::npos;
  size_t nameStart = 0;
  int depth = 0;
  // The scan stops at the first '(' outside template brackets, and spaces outside them mark where
  // a return type ends: for "void ns::k<int, float>(float*)", nameStart falls after "void " and
  // the space inside the brackets is ignored.
  for (size_t i = 0; i < name.size() && open == std::string::npos; ++i) {
    const char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ' ' && depth == 0) nameStart = i + 1;
    if (c == '(' && depth == 0 && i > 0) open = i;
  }
  // When the demangled text does not have this shape, the plain address is the fallback.
  if (open == std::string::npos || name.back() != ')') return "(&" + name + ")";
  const std::string function = name.substr(nameStart, open - nameStart);
  const std::string parameters = name.substr(open + 1, name.size() - open - 2);
  // The example above gives "(static_cast<void (*)(float*)>(&ns::k<int, float>))".
  return "(static_cast<void (*)(" + parameters + ")>(&" + function + "))";
}

// A variable cannot be overloaded, so its demangled name alone names it.
std::string variableExpression(const std::string& symbol) { return demangled(symbol); }

}  // namespace zofcc
