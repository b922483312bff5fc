// Symbols of a compiled object, as the device header marks them: the kernels and managed
// variables that the compiler placed in their sections.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zofcc {

struct MarkedSymbols {
  std::vector<std::string> kernels;    // symbol names, in the object's order
  std::vector<std::string> variables;
};

// Reads the symbol table of the ELF relocatable object at `path`; nothing when it is no such
// object.
std::optional<MarkedSymbols> readMarkedSymbols(const std::string& path);

// The C++ expression that names the kernel whose symbol is `symbol` inside its own translation
// unit (the function's address, cast to its exact type so that overloads cannot be confused),
// or the variable's name for a variable.
std::string kernelExpression(const std::string& symbol);
std::string variableExpression(const std::string& symbol);

}  // namespace zofcc
