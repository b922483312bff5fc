// The linear allocation guard: what each kind hands out, the flags it asks for, and that its
// block is gone, released by its own kind and in order, once the guard's scope ended; a move
// hands the block over.
#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "resource_guards.h"

// This program is linked with --wrap for these three symbols (see CMakeLists.txt): the guards'
// calls go through the wrappers below, which note them and make the real call.
extern "C" {
void __real_free(void* block);
zofError_t __real_zofHostUnregister(void* hostPtr);
zofError_t __real_zofMallocManaged(void** ptr, size_t size, unsigned int flags);
}

namespace {

constexpr unsigned kNoManagedCall = ~0u;
std::atomic<unsigned> managedFlagsAsked{kNoManagedCall};

// The calls that release one watched block, in the order they are made.
std::atomic<void*> watchedBlock{nullptr};
std::mutex releasesMutex;
std::vector<std::string> releases;

void NoteRelease(void* block, const char* call) {
  if (block == nullptr || block != watchedBlock.load()) return;
  std::lock_guard lock(releasesMutex);
  releases.push_back(call);
}

}  // namespace

extern "C" {
void __wrap_free(void* block) {
  NoteRelease(block, "free");
  __real_free(block);
}
zofError_t __wrap_zofHostUnregister(void* hostPtr) {
  NoteRelease(hostPtr, "zofHostUnregister");
  return __real_zofHostUnregister(hostPtr);
}
zofError_t __wrap_zofMallocManaged(void** ptr, size_t size, unsigned int flags) {
  managedFlagsAsked = flags;
  return __real_zofMallocManaged(ptr, size, flags);
}
}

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

TEST_CASE("A managed LinearAllocGuard asks for attach-global when given no flags, else its flags") {
  const auto [flags, asked] = GENERATE(table<unsigned, unsigned>({{0, 1}, {1, 1}, {2, 2}}));
  CAPTURE(flags);
  managedFlagsAsked = kNoManagedCall;
  LinearAllocGuard<int> guard(LinearAllocs::zofMallocManaged, 64, flags);
  CHECK(managedFlagsAsked == asked);
}

TEST_CASE("A registered LinearAllocGuard unregisters its block, then frees it") {
  releases.clear();
  {
    LinearAllocGuard<int> guard(LinearAllocs::mallocAndRegister, 64, 0);
    watchedBlock = guard.host_ptr();
  }
  watchedBlock = nullptr;
  CHECK(releases == std::vector<std::string>{"zofHostUnregister", "free"});
}
