// Entry points by name: the runtime's public zof* functions, looked up in this library's own
// dynamic symbol table so that every exported entry point is found and nothing else is.
#include <dlfcn.h>

#include <cctype>
#include <cstring>

#include "runtime.h"

namespace {

bool isEntryPointName(const char* symbol) {
  if (std::strncmp(symbol, "zof", 3) != 0) return false;
  for (const char* c = symbol; *c != '\0'; ++c)
    if (!(std::isalnum(static_cast<unsigned char>(*c)) || *c == '_')) return false;
  return true;
}

// This library, as the dynamic linker knows it; null if it cannot be found.
void* ownLibrary() {
  static void* const handle = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&zofGetProcAddress), &info) == 0)
      return static_cast<void*>(nullptr);
    return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }();
  return handle;
}

}  // namespace

extern "C" zofError_t zofGetProcAddress(const char* symbol, void** pfn, int zofVersion,
                                        uint64_t flags,
                                        zofDriverProcAddressQueryResult* symbolStatus) {
  if (symbol == nullptr || pfn == nullptr || flags != 0 || zofVersion <= 0)
    return zof::rt::record(zofErrorInvalidValue);
  *pfn = nullptr;
  auto status = [&](zofDriverProcAddressQueryResult result) {
    if (symbolStatus != nullptr) *symbolStatus = result;
  };
  if (zofVersion > zof::rt::kRuntimeVersion) {
    status(zofGetProcAddressVersionNotSufficient);
    return zof::rt::record(zofErrorInvalidValue);
  }
  void* library = ownLibrary();
  void* address = library && isEntryPointName(symbol) ? dlsym(library, symbol) : nullptr;
  if (address == nullptr) {
    status(zofGetProcAddressSymbolNotFound);
    return zof::rt::record(zofErrorNotFound);
  }
  *pfn = address;
  status(zofGetProcAddressSuccess);
  return zofSuccess;
}
