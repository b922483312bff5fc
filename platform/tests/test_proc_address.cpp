// zofGetProcAddress: the runtime's public entry points by name, for callers of this runtime's
// version or an older one; anything else is refused and leaves no address.
#include <catch2/catch_test_macros.hpp>
#include <string>

#include "zof/zof_runtime.h"

namespace {

// Reads the runtime's own version and fails the test case at once if the query does not succeed;
// the cases treat it as the newest version a caller may name.
int RuntimeVersion() {
  int version = 0;
  REQUIRE(zofRuntimeGetVersion(&version) == zofSuccess);
  return version;
}

}  // namespace

TEST_CASE("Entry points are found by name: the very functions the program links") {
  struct Case {
    const char* name;
    void* expected;
  };
  // Each expected address is taken directly in this program. The static_cast picks the form of
  // zofMalloc taking void** and size_t.
  const Case cases[] = {
      {"zofIpcOpenEventHandle", reinterpret_cast<void*>(&zofIpcOpenEventHandle)},
      {"zofMalloc",
       reinterpret_cast<void*>(static_cast<zofError_t (*)(void**, size_t)>(&zofMalloc))},
      {"zofGraphAddMemcpyNode1D", reinterpret_cast<void*>(&zofGraphAddMemcpyNode1D)},
      {"zofGetProcAddress", reinterpret_cast<void*>(&zofGetProcAddress)},
  };
  // The current version and version 1 must both yield the same addresses, so a caller built
  // against an older runtime is served the same entry points.
  for (int version : {RuntimeVersion(), 1}) {
    for (const Case& c : cases) {
      CAPTURE(c.name, version);
      void* address = nullptr;
      // status starts at -1 so that the later check shows the call itself wrote the success code.
      auto status = static_cast<zofDriverProcAddressQueryResult>(-1);
      CHECK(zofGetProcAddress(c.name, &address, version, 0, &status) == zofSuccess);
      CHECK(address == c.expected);
      CHECK(status == zofGetProcAddressSuccess);
    }
  }
  void* address = nullptr;
  // The status pointer may be null: the lookup still succeeds and fills the address.
  CHECK(zofGetProcAddress("zofFree", &address, RuntimeVersion(), 0, nullptr) == zofSuccess);
  CHECK(address == reinterpret_cast<void*>(&zofFree));
}

TEST_CASE("Unknown names, other symbols, newer versions and bad arguments are refused") {
  const int version = RuntimeVersion();
  struct Case {
    const char* name;
    int version;
    uint64_t flags;
    zofError_t error;
    zofDriverProcAddressQueryResult status;  // when the call gets that far
  };
  const Case cases[] = {
      {"zofNoSuchEntryPoint", version, 0, zofErrorNotFound, zofGetProcAddressSymbolNotFound},
      {"", version, 0, zofErrorNotFound, zofGetProcAddressSymbolNotFound},
      {"zofMalloc ", version, 0, zofErrorNotFound, zofGetProcAddressSymbolNotFound},
      // Exported, but not entry points of the runtime's interface.
      {"__zofRegisterFunction", version, 0, zofErrorNotFound, zofGetProcAddressSymbolNotFound},
      {"ioctl", version, 0, zofErrorNotFound, zofGetProcAddressSymbolNotFound},
      {"wall_clock64", version, 0, zofErrorNotFound, zofGetProcAddressSymbolNotFound},
      {"zofMalloc", version + 1, 0, zofErrorInvalidValue, zofGetProcAddressVersionNotSufficient},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name, c.version);
    // address starts non-null so that the check for nullptr shows a refused lookup clears it
    // rather than leaving it as it was.
    void* address = reinterpret_cast<void*>(0x10);
    auto status = static_cast<zofDriverProcAddressQueryResult>(-1);
    CHECK(zofGetProcAddress(c.name, &address, c.version, c.flags, &status) == c.error);
    CHECK(address == nullptr);
    CHECK(status == c.status);
    // A refusal also becomes the last error, with the same code the call returned.
    CHECK(zofGetLastError() == c.error);
  }

  void* address = nullptr;
  // Null name, null result pointer, version 0 and nonzero flags are each refused with
  // zofErrorInvalidValue; none of these calls passes a status pointer.
  CHECK(zofGetProcAddress(nullptr, &address, version, 0, nullptr) == zofErrorInvalidValue);
  CHECK(zofGetProcAddress("zofMalloc", nullptr, version, 0, nullptr) == zofErrorInvalidValue);
  CHECK(zofGetProcAddress("zofMalloc", &address, 0, 0, nullptr) == zofErrorInvalidValue);
  CHECK(zofGetProcAddress("zofMalloc", &address, version, 1, nullptr) == zofErrorInvalidValue);
  CHECK(address == nullptr);
  // Drains the last error these refusals left, so later checks in this process do not see it.
  zofGetLastError();
}
