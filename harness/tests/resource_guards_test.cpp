// The linear allocation guard: what each kind hands out, and that its block is gone, released
// by its own kind, once the guard's scope ended; a move hands the block over.
#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>

#include "resource_guards.h"

namespace {

// Releasing a block the guard already released fails; the call's last error is drained.
bool ReleasedAgainSucceeds(LinearAllocs kind, int* ptr, int* host_ptr) {
  zofError_t result = zofSuccess;
  switch (kind) {
    case LinearAllocs::mallocAndRegister:
      result = zofHostUnregister(host_ptr);
      break;
    case LinearAllocs::zofHostMalloc:
      result = zofHostFree(ptr);
      break;
    case LinearAllocs::zofMalloc:
    case LinearAllocs::zofMallocManaged:
      result = zofFree(ptr);
      break;
    case LinearAllocs::malloc:  // the address sanitizer build sees a leak
    case LinearAllocs::noAlloc:
      return false;
  }
  zofGetLastError();
  return result == zofSuccess;
}

}  // namespace

TEST_CASE("LinearAllocGuard hands out the block of its kind and releases it by that kind") {
  const auto [kind, hostPointer, samePointers] = GENERATE(table<LinearAllocs, bool, bool>({
      {LinearAllocs::malloc, true, true},
      {LinearAllocs::mallocAndRegister, true, false},
      {LinearAllocs::zofHostMalloc, true, true},
      {LinearAllocs::zofMalloc, false, false},
      {LinearAllocs::zofMallocManaged, true, true},
  }));
  CAPTURE(static_cast<int>(kind));
  constexpr size_t kBytes = 64;
  int* ptr = nullptr;
  int* host_ptr = nullptr;
  {
    LinearAllocGuard<int> guard(kind, kBytes, 0);
    ptr = guard.ptr();
    host_ptr = guard.host_ptr();
    CHECK(guard.size_bytes() == kBytes);
    REQUIRE(ptr != nullptr);
    CHECK((host_ptr != nullptr) == hostPointer);
    if (samePointers) CHECK(ptr == host_ptr);
    if (kind == LinearAllocs::mallocAndRegister) {
      void* device = nullptr;
      REQUIRE(zofHostGetDevicePointer(&device, host_ptr, 0) == zofSuccess);
      CHECK(device == ptr);
    }
    if (kind != LinearAllocs::malloc) REQUIRE(zofMemset(ptr, 0, kBytes) == zofSuccess);
  }
  CHECK_FALSE(ReleasedAgainSucceeds(kind, ptr, host_ptr));
}

TEST_CASE("LinearAllocGuard without a block hands out nothing") {
  LinearAllocGuard<int> none(LinearAllocs::noAlloc, 64, 0);
  LinearAllocGuard<int> unset;
  for (const LinearAllocGuard<int>* guard : {&none, &unset}) {
    CHECK(guard->ptr() == nullptr);
    CHECK(guard->host_ptr() == nullptr);
  }
}

TEST_CASE("A moved LinearAllocGuard hands its block over and the new owner releases it") {
  int* ptr = nullptr;
  {
    LinearAllocGuard<int> first(LinearAllocs::zofMalloc, 64, 0);
    ptr = first.ptr();
    LinearAllocGuard<int> second(std::move(first));
    CHECK(first.ptr() == nullptr);
    CHECK(second.ptr() == ptr);
    LinearAllocGuard<int> third;
    third = std::move(second);
    CHECK(second.ptr() == nullptr);
    CHECK(third.ptr() == ptr);
    REQUIRE(zofMemset(third.ptr(), 0, 64) == zofSuccess);
  }
  CHECK_FALSE(ReleasedAgainSucceeds(LinearAllocs::zofMalloc, ptr, nullptr));
}
