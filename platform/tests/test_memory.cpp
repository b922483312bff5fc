// Allocations, the allocation registry's checks, copies, sets and device reset.
#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kernel_test_support.h"
#include "stream_test_support.h"
#include "zof/zof_runtime.h"

namespace {

// Reads the last error, which the callers use both to check it and to clear it.
bool LastErrorIs(zofError_t expected) { return zofGetLastError() == expected; }

// Stores after `ticks` of the device clock.
__global__ void StoreAfterPause(int* target, int value, unsigned long long ticks) {
  // Waits out the given number of device wall-clock ticks before storing, so the store lands after
  // the host has already moved on.
  const unsigned long long start = wall_clock64();
  while (wall_clock64() - start < ticks) __zof_sleep(10);
  *target = value;
}

}  // namespace

ZOF_REGISTER_KERNELS(StoreAfterPause);

TEST_CASE("Copies and sets move the bytes, fresh device memory is poisoned") {
  constexpr size_t kCount = 1000;
  int* device = nullptr;
  REQUIRE(zofMalloc(&device, kCount * sizeof(int)) == zofSuccess);
  std::vector<int> host(kCount);
  REQUIRE(zofMemcpy(host.data(), device, kCount * sizeof(int), zofMemcpyDeviceToHost) == zofSuccess);
  // Untouched device memory reads back as one repeated nonzero value at both ends, not as zeros.
  CHECK(host[0] == host[kCount - 1]);
  CHECK(host[0] != 0);

  for (size_t i = 0; i < kCount; ++i) host[i] = int(i * 7);
  REQUIRE(zofMemcpy(device, host.data(), kCount * sizeof(int), zofMemcpyHostToDevice) == zofSuccess);
  // The offset counts ints, so this zeroes ints 10 through 14, and the loop below expects exactly
  // that range to be 0.
  REQUIRE(zofMemset(device + 10, 0, 5 * sizeof(int)) == zofSuccess);
  std::vector<int> back(kCount);
  // The default kind has to infer the direction from the two pointers.
  REQUIRE(zofMemcpy(back.data(), device, kCount * sizeof(int), zofMemcpyDefault) == zofSuccess);
  for (size_t i = 0; i < kCount; ++i) {
    CAPTURE(i);
    REQUIRE(back[i] == (i >= 10 && i < 15 ? 0 : int(i * 7)));
  }
  REQUIRE(zofFree(device) == zofSuccess);
}

TEST_CASE("Asynchronous copies and sets run in stream order, not at the call") {
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking) == zofSuccess);
  int* device = nullptr;
  REQUIRE(zofMalloc(&device, sizeof(int)) == zofSuccess);
  int* pinned = nullptr;
  REQUIRE(zofHostMalloc(&pinned, sizeof(int), zofHostMallocCoherent) == zofSuccess);
  *pinned = 1;
  // This host function delays the stream by 200 ms, so the set and the copy queued after it cannot
  // have run when the calls return.
  auto slow = [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  REQUIRE(zofLaunchHostFunc(stream, slow, nullptr) == zofSuccess);
  REQUIRE(zofMemsetAsync(device, 0x11, sizeof(int), stream) == zofSuccess);
  REQUIRE(zofMemcpyAsync(pinned, device, sizeof(int), zofMemcpyDeviceToHost, stream) == zofSuccess);
  CHECK(*pinned == 1);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  // Setting each of the four bytes to 0x11 gives the int 0x11111111.
  CHECK(*pinned == 0x11111111);
  REQUIRE(zofHostFree(pinned) == zofSuccess);
  REQUIRE(zofFree(device) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("Memory calls reject bad pointers, sizes, flags and kinds") {
  char* device = nullptr;
  REQUIRE(zofMalloc(&device, 64) == zofSuccess);
  char* pinned = nullptr;
  REQUIRE(zofHostMalloc(&pinned, 64) == zofSuccess);
  char host[128];
  void* scratch = nullptr;

  struct Case {
    const char* call;
    zofError_t result;
    zofError_t expected;
  };
  // The calls run while the array is built, and a braced list evaluates them left to right, so the
  // last error afterwards comes from the final entry.
  const Case cases[] = {
      {"malloc into null", zofMalloc(nullptr, 16), zofErrorInvalidValue},
      {"malloc beyond device memory", zofMalloc(&scratch, size_t(1) << 40),
       zofErrorOutOfMemory},
      {"free an unknown pointer", zofFree(host), zofErrorInvalidValue},
      {"free inside an allocation", zofFree(device + 8), zofErrorInvalidValue},
      {"free pinned memory as device memory", zofFree(pinned), zofErrorInvalidValue},
      {"host-free device memory", zofHostFree(device), zofErrorInvalidValue},
      {"host malloc with both coherencies",
       zofHostMalloc(&scratch, 16,
                     zofHostMallocCoherent | zofHostMallocNonCoherent),
       zofErrorInvalidValue},
      {"host malloc with an unknown flag", zofHostMalloc(&scratch, 16, 0x100),
       zofErrorInvalidValue},
      {"managed with an unknown attach flag",
       zofMallocManaged(&scratch, 16, 4), zofErrorInvalidValue},
      {"copy overrunning the destination", zofMemcpy(device + 32, host, 64, zofMemcpyHostToDevice),
       zofErrorInvalidValue},
      {"copy overrunning the source", zofMemcpy(host, device + 1, 64, zofMemcpyDeviceToHost),
       zofErrorInvalidValue},
      {"copy from null", zofMemcpy(host, nullptr, 4, zofMemcpyHostToHost), zofErrorInvalidValue},
      {"copy of an unknown kind", zofMemcpy(host, device, 4, static_cast<zofMemcpyKind>(7)),
       zofErrorInvalidMemcpyDirection},
      {"set overrunning", zofMemset(device, 0, 65), zofErrorInvalidValue},
      {"async copy on a bogus stream",
       zofMemcpyAsync(host, device, 4, zofMemcpyDeviceToHost, reinterpret_cast<zofStream_t>(host)),
       zofErrorInvalidHandle},
      {"register null", zofHostRegister(nullptr, 16, 0), zofErrorInvalidValue},
      {"register with an unknown flag", zofHostRegister(host, 16, 0x10), zofErrorInvalidValue},
      {"unregister what was never registered", zofHostUnregister(host), zofErrorHostMemoryNotRegistered},
      {"device pointer of plain host memory",
       zofHostGetDevicePointer(&scratch, host + 64, 0), zofErrorInvalidValue},
  };
  for (const Case& c : cases) {
    CAPTURE(c.call);
    CHECK(c.result == c.expected);
  }
  // The final entry, asking for the device pointer of unregistered host memory, failed with
  // invalid value, and that is the error still recorded.
  CHECK(LastErrorIs(zofErrorInvalidValue));
  REQUIRE(zofFree(device) == zofSuccess);
  REQUIRE(zofHostFree(pinned) == zofSuccess);
}

TEST_CASE("Registered host memory maps to itself and cannot be registered twice") {
  std::vector<char> buffer(4096);
  REQUIRE(zofHostRegister(buffer.data(), buffer.size(), zofHostRegisterMapped) == zofSuccess);
  void* mapped = nullptr;
  REQUIRE(zofHostGetDevicePointer(&mapped, buffer.data() + 100, 0) == zofSuccess);
  CHECK(mapped == buffer.data() + 100);
  CHECK(zofHostRegister(buffer.data() + 16, 64, 0) == zofErrorHostMemoryAlreadyRegistered);
  // A range that covers the start of a registered one overlaps it too; one that ends where
  // another starts does not.
  std::vector<char> before(8192);
  REQUIRE(zofHostRegister(before.data() + 4096, 1024, 0) == zofSuccess);
  // 4097 bytes from the start of before reach the first byte of the range registered at offset
  // 4096, so the two overlap.
  CHECK(zofHostRegister(before.data(), 4097, 0) == zofErrorHostMemoryAlreadyRegistered);
  REQUIRE(zofHostRegister(before.data(), 4096, 0) == zofSuccess);
  REQUIRE(zofHostUnregister(before.data()) == zofSuccess);
  REQUIRE(zofHostUnregister(before.data() + 4096) == zofSuccess);
  // Unregistration takes the start address of a registration, so a pointer inside one is refused.
  CHECK(zofHostUnregister(buffer.data() + 16) == zofErrorHostMemoryNotRegistered);
  REQUIRE(zofHostUnregister(buffer.data()) == zofSuccess);
  CHECK(zofHostUnregister(buffer.data()) == zofErrorHostMemoryNotRegistered);
  zofGetLastError();
}

TEST_CASE("One host registration serves every device, and its unregistration waits for them all") {
  int devices = 0;
  REQUIRE(zofGetDeviceCount(&devices) == zofSuccess);
  REQUIRE(devices >= 2);
  std::vector<int> memory(2048);
  // The buffer covers ints 512 through 1535 of memory, which leaves room on both sides for the
  // overlap checks.
  int* const buffer = memory.data() + 512;
  constexpr size_t kBytes = 1024 * sizeof(int);
  for (int pass = 0; pass < 2; ++pass) {  // the same memory again once unregistered
    CAPTURE(pass);
    REQUIRE(zofSetDevice(0) == zofSuccess);
    REQUIRE(zofHostRegister(buffer, kBytes, 0) == zofSuccess);
    // Overlapping ranges: inside, and over the start.
    CHECK(zofHostRegister(buffer + 512, 4, 0) == zofErrorHostMemoryAlreadyRegistered);
    // 64 bytes from int 500 reach int 515, which covers the registration's first ints.
    CHECK(zofHostRegister(memory.data() + 500, 64, 0) == zofErrorHostMemoryAlreadyRegistered);
    zofGetLastError();
    std::vector<void*> addresses(devices);
    for (int device = 0; device < devices; ++device) {
      REQUIRE(zofSetDevice(device) == zofSuccess);
      REQUIRE(zofHostGetDevicePointer(&addresses[device], buffer, 0) == zofSuccess);
      // Each device is given the same device address for the registered buffer.
      CHECK(addresses[device] == addresses[0]);
    }
    // The last device still writes into the memory when the first unregisters it.
    buffer[7] = 0;
    // The current device is still the last one from the loop above. The kernel waits a tenth of
    // WallClockTicks(1) before storing into the registered memory.
    zofLaunchKernelGGL(StoreAfterPause, dim3(1), dim3(1), 0, nullptr,
                       static_cast<int*>(addresses[devices - 1]) + 7, 100 + pass,
                       zof::test::WallClockTicks(1) / 10);
    REQUIRE(zofGetLastError() == zofSuccess);
    REQUIRE(zofSetDevice(0) == zofSuccess);
    REQUIRE(zofHostUnregister(buffer) == zofSuccess);
    // Unregistering from device 0 returns only after the last device's kernel has stored, so the
    // new value is already in place.
    CHECK(buffer[7] == 100 + pass);
  }
}

TEST_CASE("Device reset frees the device's allocations, streams and events") {
  void* device = nullptr;
  void* managed = nullptr;
  void* pinned = nullptr;
  zofStream_t stream = nullptr;
  zofEvent_t event = nullptr;
  REQUIRE(zofMalloc(&device, 256) == zofSuccess);
  REQUIRE(zofMallocManaged(&managed, 256) == zofSuccess);
  REQUIRE(zofHostMalloc(&pinned, 256) == zofSuccess);
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  REQUIRE(zofEventCreate(&event) == zofSuccess);
  REQUIRE(zofDeviceReset() == zofSuccess);
  // The reset already freed these allocations, so freeing them again reports invalid value. The
  // stream and event handles are likewise invalid.
  CHECK(zofFree(device) == zofErrorInvalidValue);
  CHECK(zofFree(managed) == zofErrorInvalidValue);
  CHECK(zofStreamDestroy(stream) == zofErrorInvalidHandle);
  CHECK(zofEventDestroy(event) == zofErrorInvalidHandle);
  // Pinned host memory is not the device's.
  CHECK(zofHostFree(pinned) == zofSuccess);
  // Clears the errors left by the calls that the reset made fail.
  zofGetLastError();
}

TEST_CASE("Pinned host memory maps to itself") {
  char* pinned = nullptr;
  REQUIRE(zofHostMalloc(&pinned, 64, zofHostMallocMapped) == zofSuccess);
  void* mapped = nullptr;
  REQUIRE(zofHostGetDevicePointer(&mapped, pinned + 8, 0) == zofSuccess);
  CHECK(mapped == pinned + 8);
  REQUIRE(zofHostFree(pinned) == zofSuccess);
}

TEST_CASE("Freeing memory waits for the work queued on its device") {
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreateWithFlags(&stream, zofStreamNonBlocking) == zofSuccess);
  void* device = nullptr;
  REQUIRE(zofMalloc(&device, 64) == zofSuccess);
  zof::test::StreamGate gate;
  std::atomic<bool> done{false};
  gate.hold(stream);
  REQUIRE(zofLaunchHostFunc(stream, zof::test::RaiseFlag, &done) == zofSuccess);
  // The gate opens from another thread after 30 ms, while this thread is inside zofFree.
  std::thread opener = gate.openLater(std::chrono::milliseconds(30));
  REQUIRE(zofFree(device) == zofSuccess);
  // The flag is already raised, so zofFree returned only after the held stream's host function
  // ran.
  CHECK(done);
  opener.join();
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}
