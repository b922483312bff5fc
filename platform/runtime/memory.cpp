// Memory: device, pinned host and managed allocations and registered host ranges, all host
// memory tagged in one registry that validates every free and copy; copies and sets.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "runtime.h"

namespace zof::rt {

namespace {

// Allocation sizes are rounded up to a multiple of this, as std::aligned_alloc requires: a
// 300-byte request takes 512 bytes, and only the first 300 are recorded and checked.
constexpr size_t kAlignment = 256;
constexpr unsigned char kPoison = 0xA5;  // fresh device memory: unwritten reads stand out
// Requests above 16 GiB fail as out of memory before rounding, so the rounding sum cannot
// overflow.
constexpr size_t kMaxAllocation = size_t(16) << 30;

// Maps each range's base address to its entry. Lookups take the mutex shared; inserts and erases
// take it exclusively.
struct Registry {
  std::shared_mutex mutex;
  std::map<uintptr_t, Allocation> byBase;
};

Registry& registry() {
  static auto* instance = new Registry;  // outlives static destructors that still free
  return *instance;
}

// The entry whose range contains `p`; the caller holds the registry lock.
const Allocation* containing(const Registry& reg, const void* p) {
  // upper_bound finds the first base above the address; its predecessor is the last base at or
  // below it. Example: entry at 0x1000 of size 0x100 contains 0x1080 but not 0x1100, which is one
  // past its end.
  auto address = reinterpret_cast<uintptr_t>(p);
  auto next = reg.byBase.upper_bound(address);
  if (next == reg.byBase.begin()) return nullptr;
  const Allocation& candidate = std::prev(next)->second;
  return address < reinterpret_cast<uintptr_t>(candidate.base) + candidate.size ? &candidate
                                                                                : nullptr;
}

// A zero size yields a null pointer and success without a registry entry. The entry records the
// requested size and the current device's ordinal, which release and freeDeviceAllocations later
// read.
zofError_t allocate(void** ptr, size_t size, MemKind kind, unsigned flags) {
  if (ptr == nullptr) return zofErrorInvalidValue;
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  if (size == 0) {
    *ptr = nullptr;
    return zofSuccess;
  }
  if (size > kMaxAllocation) return zofErrorOutOfMemory;
  size_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  auto* memory = static_cast<std::byte*>(std::aligned_alloc(kAlignment, rounded));
  if (memory == nullptr) return zofErrorOutOfMemory;
  // Only device memory is poisoned, and only its requested bytes, not the rounding tail.
  if (kind == MemKind::Device) std::memset(memory, kPoison, size);
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  reg.byBase[reinterpret_cast<uintptr_t>(memory)] =
      Allocation{memory, size, kind, currentDevice().ordinal(), flags};
  *ptr = memory;
  return zofSuccess;
}

// Frees an allocation of one of `kinds` that starts at `ptr`, after the work of its device that
// may still use it has finished.
zofError_t release(void* ptr, std::initializer_list<MemKind> kinds) {
  // Freeing null is a no-op that succeeds, even before initialisation.
  if (ptr == nullptr) return zofSuccess;
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  Registry& reg = registry();
  // The entry is copied out under a shared lock that is dropped before the device waits below, so
  // other lookups are not blocked while work drains.
  Allocation found;
  {
    std::shared_lock lock(reg.mutex);
    auto entry = reg.byBase.find(reinterpret_cast<uintptr_t>(ptr));
    if (entry == reg.byBase.end()) return zofErrorInvalidValue;
    found = entry->second;
  }
  // The kind must match the caller: zofFree on a pinned host pointer fails with an invalid value,
  // and so does a pointer into the middle of an allocation, since only exact bases are found.
  if (std::find(kinds.begin(), kinds.end(), found.kind) == kinds.end()) return zofErrorInvalidValue;
  // Host memory is every device's to use, device and managed memory its own device's.
  const bool hostMemory = found.kind == MemKind::PinnedHost || found.kind == MemKind::Registered;
  for (int ordinal = 0; ordinal < deviceCount(); ++ordinal)
    if (hostMemory || ordinal == found.device) device(ordinal)->waitIdle();
  {
    std::unique_lock lock(reg.mutex);
    // The entry is looked up again under the exclusive lock: if another thread freed the same
    // pointer during the wait, only one erase succeeds and only that call frees the memory.
    if (reg.byBase.erase(reinterpret_cast<uintptr_t>(ptr)) == 0) return zofErrorInvalidValue;
  }
  // Registered ranges belong to the caller, so only the entry is dropped.
  if (found.kind != MemKind::Registered) std::free(found.base);
  return zofSuccess;
}

// Queues a copy or set on `stream` with the null-stream rules; `wait` makes the call synchronous.
void runOnStream(Stream& stream, Stream::Op op, const Packet& packet, bool wait) {
  uint64_t seq = submit(stream, std::move(op), packet);
  if (wait) stream.waitFor(seq);
}

zofError_t copy(void* dst, const void* src, size_t bytes, zofMemcpyKind kind, zofStream_t handle,
                bool wait) {
  if (zofError_t error = checkCopy(dst, src, bytes, kind); error != zofSuccess) return error;
  Stream* stream = nullptr;
  if (zofError_t error = resolveStream(handle, &stream); error != zofSuccess) return error;
  // Zero-byte calls still validate the direction and the stream but queue nothing; checkRange
  // passes any pointer for zero bytes, null included.
  if (bytes == 0) return zofSuccess;
  runOnStream(*stream, [=] { std::memmove(dst, src, bytes); }, copyPacket(dst, src), wait);
  return zofSuccess;
}

zofError_t set(void* dst, int value, size_t bytes, zofStream_t handle, bool wait) {
  if (zofError_t error = checkRange(dst, bytes); error != zofSuccess) return error;
  Stream* stream = nullptr;
  if (zofError_t error = resolveStream(handle, &stream); error != zofSuccess) return error;
  if (bytes == 0) return zofSuccess;
  runOnStream(*stream, [=] { std::memset(dst, value, bytes); }, memsetPacket(dst), wait);
  return zofSuccess;
}

}  // namespace

// A copy of the entry is returned, so the caller holds no lock afterwards.
std::optional<Allocation> findAllocation(const void* p) {
  Registry& reg = registry();
  std::shared_lock lock(reg.mutex);
  if (const Allocation* found = containing(reg, p)) return *found;
  return std::nullopt;
}

zofError_t checkRange(const void* p, size_t bytes) {
  if (bytes == 0) return zofSuccess;
  if (p == nullptr) return zofErrorInvalidValue;
  std::optional<Allocation> found = findAllocation(p);
  // Pointers the registry does not know pass unchecked; only ranges inside a known allocation are
  // bounded.
  if (!found) return zofSuccess;
  size_t offset = static_cast<const std::byte*>(p) - found->base;
  // Comparing against the remaining size avoids overflowing offset plus bytes. Example: size 100,
  // pointer at offset 40: 60 bytes pass, 61 fail.
  return bytes <= found->size - offset ? zofSuccess : zofErrorInvalidValue;
}

zofError_t checkCopy(void* dst, const void* src, size_t bytes, zofMemcpyKind kind) {
  if (kind < zofMemcpyHostToHost || kind > zofMemcpyDefault) return zofErrorInvalidMemcpyDirection;
  if (zofError_t error = checkRange(dst, bytes); error != zofSuccess) return error;
  return checkRange(src, bytes);
}

void freeDeviceAllocations(int device) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  // Only device and managed entries of the given device are freed, under the exclusive lock; erase
  // returns the next iterator, so the loop continues from there.
  for (auto entry = reg.byBase.begin(); entry != reg.byBase.end();) {
    const Allocation& allocation = entry->second;
    bool owned = allocation.device == device &&
                 (allocation.kind == MemKind::Device || allocation.kind == MemKind::Managed);
    if (!owned) {
      ++entry;
      continue;
    }
    std::free(allocation.base);
    entry = reg.byBase.erase(entry);
  }
}

}  // namespace zof::rt

using namespace zof::rt;

extern "C" {

zofError_t zofMalloc(void** ptr, size_t size) {
  return record(allocate(ptr, size, MemKind::Device, 0));
}

zofError_t zofFree(void* ptr) {
  return record(release(ptr, {MemKind::Device, MemKind::Managed}));
}

zofError_t zofHostMalloc(void** ptr, size_t size, unsigned int flags) {
  constexpr unsigned kKnown = zofHostMallocPortable | zofHostMallocMapped |
                              zofHostMallocWriteCombined | zofHostMallocCoherent |
                              zofHostMallocNonCoherent;
  // Coherent and non-coherent together are contradictory, and any unknown bit is rejected too.
  bool bothCoherencies = (flags & zofHostMallocCoherent) && (flags & zofHostMallocNonCoherent);
  if ((flags & ~kKnown) != 0 || bothCoherencies) return record(zofErrorInvalidValue);
  return record(allocate(ptr, size, MemKind::PinnedHost, flags));
}

zofError_t zofHostFree(void* ptr) { return record(release(ptr, {MemKind::PinnedHost})); }

zofError_t zofMallocManaged(void** ptr, size_t size, unsigned int flags) {
  // Exactly one attach flag is accepted; a combination of both is refused.
  if (flags != zofMemAttachGlobal && flags != zofMemAttachHost) return record(zofErrorInvalidValue);
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  // ensureInitialized runs first so that currentDevice is available for the capability check.
  if (!currentDevice().config().managedMemory) return record(zofErrorNotSupported);
  return record(allocate(ptr, size, MemKind::Managed, flags));
}

zofError_t zofHostRegister(void* hostPtr, size_t size, unsigned int flags) {
  constexpr unsigned kKnown = zofHostRegisterPortable | zofHostRegisterMapped;
  if (hostPtr == nullptr || size == 0 || (flags & ~kKnown) != 0) return record(zofErrorInvalidValue);
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  auto* base = static_cast<std::byte*>(hostPtr);
  Registry& reg = registry();
  // The lock is held from the overlap check through the insert, so two overlapping registrations
  // cannot both succeed.
  std::unique_lock lock(reg.mutex);
  // The new range may neither start inside nor cover the start of a known range.
  const Allocation* atStart = containing(reg, base);
  // lower_bound finds the first known range starting at or after the base. If that range does not
  // begin before the new range's end, no later one does either. Example: a known range at 0x2000
  // overlaps a new one at 0x1F00 of size 0x200.
  auto after = reg.byBase.lower_bound(reinterpret_cast<uintptr_t>(base));
  bool overlapsNext = after != reg.byBase.end() && after->first < reinterpret_cast<uintptr_t>(base) + size;
  if (atStart != nullptr || overlapsNext) {
    bool registered = atStart ? atStart->kind == MemKind::Registered
                              : after->second.kind == MemKind::Registered;
    // Overlap with a registered range reports the dedicated error; overlap with any other
    // allocation is an invalid value.
    return record(registered ? zofErrorHostMemoryAlreadyRegistered : zofErrorInvalidValue);
  }
  reg.byBase[reinterpret_cast<uintptr_t>(base)] =
      Allocation{base, size, MemKind::Registered, currentDevice().ordinal(), flags};
  return zofSuccess;
}

zofError_t zofHostUnregister(void* hostPtr) {
  if (hostPtr == nullptr) return record(zofErrorInvalidValue);
  std::optional<Allocation> found = findAllocation(hostPtr);
  // Only the exact base of a registered range unregisters: an interior pointer, or one into a
  // pinned allocation, reports not registered.
  if (!found || found->kind != MemKind::Registered || found->base != hostPtr)
    return record(zofErrorHostMemoryNotRegistered);
  return record(release(hostPtr, {MemKind::Registered}));
}

zofError_t zofHostGetDevicePointer(void** devPtr, void* hostPtr, unsigned int flags) {
  if (devPtr == nullptr || hostPtr == nullptr || flags != 0) return record(zofErrorInvalidValue);
  std::optional<Allocation> found = findAllocation(hostPtr);
  // Only pinned and registered host memory have a device pointer; device allocations and unknown
  // pointers are refused.
  if (!found || (found->kind != MemKind::PinnedHost && found->kind != MemKind::Registered))
    return record(zofErrorInvalidValue);
  // Host and devices share one address space: the device sees host memory where it lies.
  *devPtr = hostPtr;
  return zofSuccess;
}

zofError_t zofMemcpy(void* dst, const void* src, size_t sizeBytes, zofMemcpyKind kind) {
  // A null stream handle with the wait flag set makes the copy synchronous.
  return record(copy(dst, src, sizeBytes, kind, nullptr, true));
}

zofError_t zofMemcpyDtoH(void* dst, zofDeviceptr_t src, size_t sizeBytes) {
  // The device pointer is an integer address, cast back to a pointer for the shared copy path.
  return record(copy(dst, reinterpret_cast<const void*>(src), sizeBytes, zofMemcpyDeviceToHost,
                     nullptr, true));
}

zofError_t zofMemcpyAsync(void* dst, const void* src, size_t sizeBytes, zofMemcpyKind kind,
                          zofStream_t stream) {
  return record(copy(dst, src, sizeBytes, kind, stream, false));
}

zofError_t zofMemset(void* dst, int value, size_t sizeBytes) {
  // Like zofMemcpy, this queues on the null stream and waits for completion before returning.
  return record(set(dst, value, sizeBytes, nullptr, true));
}

zofError_t zofMemsetAsync(void* dst, int value, size_t sizeBytes, zofStream_t stream) {
  return record(set(dst, value, sizeBytes, stream, false));
}

}  // extern "C"
