// Inter-process handles as text: two hexadecimal digits per byte, first byte first.
#pragma once

#include <cstring>
#include <sstream>
#include <string>

// Decodes `hex_str` into a T. Never fails: a pair that is no hexadecimal number gives 0, a pair
// that starts with one digit gives that digit's value, and bytes past the text's end stay 0.
template <typename T>
T hexToIpcHandle(const std::string& hex_str) {
  T handle;
  std::memset(&handle, 0, sizeof handle);
  auto* bytes = reinterpret_cast<unsigned char*>(&handle);
  std::istringstream text(hex_str);
  for (size_t i = 0; i < sizeof handle; ++i) {
    char pair[2];
    if (!text.read(pair, 2)) break;
    unsigned int value = 0;
    std::istringstream(std::string(pair, 2)) >> std::hex >> value;
    bytes[i] = static_cast<unsigned char>(value & 0xFF);
  }
  return handle;
}
