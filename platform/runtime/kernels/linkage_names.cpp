// Symbol-table names of kernels and variables, for device-code registration.
//
// g++ writes the complete mangled name of an entity into the type name of a template specialised
// on the entity's address: zof_linkage_name_tag<&a::k> is "20zof_linkage_name_tagIXadL" +
// "_ZN1a1kEPNS0_1SES2_" + "EEE". Inside it, substitution references count the tag's own name
// as candidate S_, so each reference is one higher than in the symbol itself
// ("_ZN1a1kEPNS_1SES1_"). Shifting them back gives the exact name the compiler emitted.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zof/zof_runtime.h"

namespace {

constexpr std::string_view kTagPrefix = "20zof_linkage_name_tagIXadL";
constexpr std::string_view kTagSuffix = "EEE";

[[noreturn]] void unexpectedName(std::string_view name) {
  std::fprintf(stderr, "zof: cannot read a linkage name from '%.*s'\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

bool isSeqDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z');
}

// Base-36 <seq-id> of a substitution S<seq-id>_ (S_ is 0, S0_ is 1, ...).
size_t readSeq(std::string_view digits) {
  size_t value = 0;
  for (char c : digits) {
    const bool decimal = std::isdigit(static_cast<unsigned char>(c));
    value = value * 36 + static_cast<size_t>(decimal ? c - '0' : c - 'A' + 10);
  }
  return value + 1;
}

std::string writeSeq(size_t index) {
  if (index == 0) return "S_";
  std::string digits;
  for (size_t value = index - 1;; value /= 36) {
    int digit = static_cast<int>(value % 36);
    digits.insert(digits.begin(), static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10));
    if (value < 36) break;
  }
  return "S" + digits + "_";
}

size_t readNumber(std::string_view text, size_t& pos) {
  size_t value = 0;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))
    value = value * 10 + static_cast<size_t>(text[pos++] - '0');
  return value;
}

// Copies `encoding` with every substitution reference lowered by one. Numbers that are not
// name lengths (array bounds, vector sizes, template parameter indices, literal values) are
// copied as they stand; so are the standard abbreviations (St, Sa, ...).
std::string lowerSubstitutions(std::string_view encoding) {
  std::string out;
  size_t pos = 0;
  auto copyNumberThen = [&](char terminator) {
    size_t start = pos;
    while (pos < encoding.size() && encoding[pos] != terminator) ++pos;
    out.append(encoding.substr(start, pos - start));
  };
  while (pos < encoding.size()) {
    char c = encoding[pos];
    if (std::isdigit(static_cast<unsigned char>(c))) {  // <source-name>: length, identifier
      size_t start = pos;
      size_t length = readNumber(encoding, pos);
      if (pos + length > encoding.size()) unexpectedName(encoding);
      pos += length;
      out.append(encoding.substr(start, pos - start));
    } else if (c == 'S' && pos + 1 < encoding.size() &&
               (encoding[pos + 1] == '_' || isSeqDigit(encoding[pos + 1]))) {
      size_t start = ++pos;
      while (pos < encoding.size() && encoding[pos] != '_') ++pos;
      if (pos == encoding.size()) unexpectedName(encoding);
      size_t index = readSeq(encoding.substr(start, pos - start));
      if (index == 0) unexpectedName(encoding);  // would name the tag itself
      out += writeSeq(index - 1);
      ++pos;
    } else if (c == 'A' || c == 'T') {  // array bound A<n>_, template parameter T<n>_
      out += c;
      ++pos;
      copyNumberThen('_');
    } else if (encoding.substr(pos, 2) == "Dv") {  // vector type Dv<n>_
      out += "Dv";
      pos += 2;
      copyNumberThen('_');
    } else if (c == 'L' && pos + 1 < encoding.size() &&
               std::islower(static_cast<unsigned char>(encoding[pos + 1]))) {
      // literal L<builtin type><value>E (an L before a digit marks internal linkage)
      out += encoding.substr(pos, 2);
      pos += 2;
      copyNumberThen('E');
    } else {
      out += c;
      ++pos;
    }
  }
  return out;
}

}  // namespace

namespace zof::device {

std::string linkageName(const char* tagTypeName) {
  std::string_view name(tagTypeName);
  if (!name.starts_with(kTagPrefix) || !name.ends_with(kTagSuffix) ||
      name.size() < kTagPrefix.size() + kTagSuffix.size() + 2)
    unexpectedName(name);
  std::string symbol = lowerSubstitutions(
      name.substr(kTagPrefix.size(), name.size() - kTagPrefix.size() - kTagSuffix.size()));
  // A variable of the global namespace with external linkage is not mangled: "_Z1x" is "x".
  size_t pos = 2;
  size_t length = readNumber(symbol, pos);
  if (length > 0 && pos + length == symbol.size()) return symbol.substr(pos);
  return symbol;
}

}  // namespace zof::device
