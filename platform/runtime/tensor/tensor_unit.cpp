// The ZARN tensor unit of a block: each wave issues its tensor operations once, an operation
// lands at the wave's wait (or when the block ends) and a store takes its data from shared
// memory at issue, and the block's 32-bit shared-memory address space covers its dynamic shared
// memory and the static shared objects it names.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "kernels/kernels.h"
#include "tensor/tile_descriptor.h"
#include "zof/kvor_vesk411_ZARN.h"

namespace zof::rt::tensor {

namespace {

constexpr unsigned kWaveSize = 32;

bool hasTensorUnit(const Device& device) {
  const std::string& processor = device.config().processor;
  return processor == "vesk411" || processor == "vesk412";
}

class TensorUnit final : public BlockUnitState {
 public:
  // The unit state of the running block, made on first use.
  static TensorUnit& ofRunningBlock(const char* builtin) {
    requireRunningBlock(builtin);
    std::unique_ptr<BlockUnitState>& slot = blockUnitState();
    if (slot == nullptr) slot = std::make_unique<TensorUnit>();
    return static_cast<TensorUnit&>(*slot);
  }

  TensorUnit()
      : hasUnit_(hasTensorUnit(blockDevice())),
        calls_(blockDim.x * blockDim.y * blockDim.z),
        waves_((calls_.size() + kWaveSize - 1) / kWaveSize),
        nextStaticAddress_(alignedAddress(blockSharedBytes())) {}

  void issue(const DescriptorWords& words, bool store) {
    requireUnit();
    const unsigned thread = callingThread();
    Wave& wave = waves_[thread / kWaveSize];
    // The threads of a wave meet its operations in the same order: the first to reach one
    // issues it, the others go past it.
    if (calls_[thread]++ < wave.issued) return;
    InFlight operation{store, decodeTile(words, store), nullptr, nullptr};
    const Tile& tile = operation.tile;
    operation.shared = sharedRange(tile.sharedAddress, tile.bytes());
    // What the store writes is what shared memory holds now: a load still in flight into
    // the same place (a missing wait) does not reach it.
    if (store) {
      operation.staged.reset(new std::byte[tile.bytes()]);
      std::memcpy(operation.staged.get(), operation.shared, tile.bytes());
    }
    wave.inFlight.push_back(std::move(operation));
    ++wave.issued;
  }

  // Lands everything the wave issued: in divergent code the issuing thread need not be the
  // one that waits.
  void wait() {
    requireUnit();
    Wave& wave = waves_[callingThread() / kWaveSize];
    for (const InFlight& operation : wave.inFlight) land(operation);
    wave.inFlight.clear();
  }

  // Operations still in flight when the wave ends land all the same.
  void blockFinished() override {
    for (Wave& wave : waves_)
      for (const InFlight& operation : wave.inFlight) land(operation);
  }

  uint32_t staticSharedAddress(const void* object, size_t bytes) {
    const auto start = reinterpret_cast<uintptr_t>(object);
    for (const StaticObject& known : statics_) {
      const auto base = reinterpret_cast<uintptr_t>(known.base);
      if (start >= base && start - base <= known.bytes && bytes <= known.bytes - (start - base))
        return static_cast<uint32_t>(known.address + (start - base));
    }
    if (bytes > UINT32_MAX - nextStaticAddress_) faultKernel(zofErrorIllegalAddress);
    statics_.push_back({static_cast<std::byte*>(const_cast<void*>(object)), bytes,
                        nextStaticAddress_});
    nextStaticAddress_ = alignedAddress(nextStaticAddress_ + bytes);
    return statics_.back().address;
  }

  uint32_t sharedAddress(const void* pointer) {
    const auto start = reinterpret_cast<uintptr_t>(pointer);
    const auto dynamic = reinterpret_cast<uintptr_t>(blockSharedMemory());
    if (dynamic != 0 && start >= dynamic && start - dynamic < blockSharedBytes())
      return static_cast<uint32_t>(start - dynamic);
    for (const StaticObject& known : statics_) {
      const auto base = reinterpret_cast<uintptr_t>(known.base);
      if (start >= base && start - base < known.bytes)
        return static_cast<uint32_t>(known.address + (start - base));
    }
    faultKernel(zofErrorIllegalAddress);
  }

 private:
  struct InFlight {
    bool store;
    Tile tile;
    std::byte* shared;
    std::unique_ptr<std::byte[]> staged;  // a store's data as shared memory held it at issue
  };
  struct Wave {
    uint32_t issued = 0;
    std::deque<InFlight> inFlight;
  };
  struct StaticObject {
    std::byte* base;
    size_t bytes;
    uint32_t address;
  };

  static uint32_t alignedAddress(uint64_t address) {
    return static_cast<uint32_t>(std::min<uint64_t>((address + 15) / 16 * 16, UINT32_MAX));
  }

  void requireUnit() const {
    if (!hasUnit_) faultKernel(zofErrorIllegalInstruction);
  }

  static unsigned callingThread() {
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  }

  // The place of [address, address + bytes) in the block's shared memory; faults the kernel
  // when the range is not wholly inside the dynamic shared memory or one static object.
  std::byte* sharedRange(uint32_t address, size_t bytes) const {
    const size_t dynamicBytes = blockSharedBytes();
    if (address < dynamicBytes) {
      if (bytes > dynamicBytes - address) faultKernel(zofErrorIllegalAddress);
      return blockSharedMemory() + address;
    }
    for (const StaticObject& known : statics_) {
      if (address < known.address || address - known.address >= known.bytes) continue;
      if (bytes > known.bytes - (address - known.address)) faultKernel(zofErrorIllegalAddress);
      return known.base + (address - known.address);
    }
    faultKernel(zofErrorIllegalAddress);
  }

  static void land(const InFlight& operation) {
    const Tile& tile = operation.tile;
    if (operation.store) {
      const std::byte* staged = operation.staged.get();
      tile.forEachRow([&](std::byte* row, size_t offset) {
        std::memcpy(row, staged + offset, tile.rowBytes());
      });
    } else {
      std::byte* shared = operation.shared;
      tile.forEachRow([&](const std::byte* row, size_t offset) {
        std::memcpy(shared + offset, row, tile.rowBytes());
      });
    }
  }

  const bool hasUnit_;
  std::vector<uint32_t> calls_;  // per thread: the tensor operations it executed
  std::vector<Wave> waves_;
  std::vector<StaticObject> statics_;
  uint32_t nextStaticAddress_;
};

}  // namespace

}  // namespace zof::rt::tensor

using zof::rt::tensor::TensorUnit;

extern "C" {

void __zof_tensor_load_words(const uint32_t* group0, const uint32_t* group1,
                             const uint32_t* group2, const uint32_t* group3) {
  TensorUnit::ofRunningBlock("__zof_tensor_load_words()")
      .issue({group0, group1, group2, group3}, false);
}

void __zof_tensor_store_words(const uint32_t* group0, const uint32_t* group1,
                              const uint32_t* group2, const uint32_t* group3) {
  TensorUnit::ofRunningBlock("__zof_tensor_store_words()")
      .issue({group0, group1, group2, group3}, true);
}

void __zof_tensor_wait(void) { TensorUnit::ofRunningBlock("__zof_tensor_wait()").wait(); }

uint32_t __zof_static_shared_address(const void* object, size_t bytes) {
  return TensorUnit::ofRunningBlock("__zof_static_shared_address()")
      .staticSharedAddress(object, bytes);
}

uint32_t __zof_shared_address(const void* pointer) {
  return TensorUnit::ofRunningBlock("__zof_shared_address()").sharedAddress(pointer);
}

}  // extern "C"
