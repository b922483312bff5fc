// Kernel execution: the per-device compute pool that runs the blocks of grids, GPU threads as
// fibers with a real block-wide barrier, and the device built-ins that read the running thread.
//
// A block runs wholly on one OS thread. It starts as one fiber that runs its threads one after
// another as a plain loop. A thread that reaches __syncthreads() keeps the fiber it is on
// (suspended), and the loop over the remaining threads goes on in a fresh fiber. When every live
// thread has arrived, the suspended ones resume in order, each on its own fiber from then on. A
// barrier-free block so costs about a function call per thread.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kernels/kernels.h"

#if defined(ZOF_SANITIZE_address)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(ZOF_SANITIZE_thread)
#include <sanitizer/tsan_interface.h>
#endif

// Written for every GPU thread: the library is loaded with the program, so the static TLS
// model applies and spares a lookup per access.
extern "C" {
__thread uint3 threadIdx __attribute__((tls_model("initial-exec")));
__thread uint3 blockIdx __attribute__((tls_model("initial-exec")));
__thread dim3 blockDim __attribute__((tls_model("initial-exec")));
__thread dim3 gridDim __attribute__((tls_model("initial-exec")));
}

namespace zof::rt {

namespace ctx = boost::context;

namespace {

// ---------------------------------------------------------------------------------------------
// Fiber stacks and their sanitizer annotations

// Generous: kernels may keep sizeable local arrays. Only touched pages cost memory.
constexpr size_t kStackBytes = 256 * 1024;
const size_t kGuardBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Stacks of the OS thread's fibers, kept for reuse: most blocks need a single fiber.
class StackPool {
 public:
  StackPool() = default;
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool() {
    for (ctx::stack_context& stack : free_) unmap(stack);
  }

  ctx::stack_context allocate() {
    ctx::stack_context stack;
    if (free_.empty()) {
      void* base = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      mprotect(base, kGuardBytes, PROT_NONE);  // an overflow faults instead of corrupting
      stack.size = kStackBytes;
      stack.sp = static_cast<char*>(base) + kGuardBytes + kStackBytes;
    } else {
      stack = free_.back();
      free_.pop_back();
    }
#if defined(ZOF_SANITIZE_address)
    // Frames of fibers that used this memory before never returned (and memory unmapped by an
    // ended thread keeps its shadow): clear their redzones.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
    return stack;
  }

  void deallocate(ctx::stack_context& stack) { free_.push_back(stack); }

 private:
  static void unmap(ctx::stack_context& stack) {
    munmap(static_cast<char*>(stack.sp) - kStackBytes - kGuardBytes, kGuardBytes + kStackBytes);
  }
  std::vector<ctx::stack_context> free_;
};

// Boost.Context's stack allocator interface over the thread's pool; tells the fiber's maker
// which stack it got.
struct PooledStack {
  StackPool* pool;
  ctx::stack_context* handedOut;
  ctx::stack_context allocate() { return *handedOut = pool->allocate(); }
  void deallocate(ctx::stack_context& stack) { pool->deallocate(stack); }
};

// What the sanitizers must be told about one stack of control: the scheduler's own stack or a
// fiber's. Boost's fibers have no hooks, so every switch is announced here.
//
// The thread sanitizer keeps a heavy context per fiber and caps their number; blocks of 1024
// threads waiting at a barrier on every compute unit would exceed it. The fibers of one OS
// thread's blocks never run at the same time, so they share one context, which orders their
// accesses exactly as they run; switches between it and the scheduler's are announced.
struct StackIdentity {
#if defined(ZOF_SANITIZE_address)
  const void* bottom = nullptr;
  size_t size = 0;
  void* fakeStack = nullptr;
#endif
#if defined(ZOF_SANITIZE_thread)
  void* tsanFiber = nullptr;
#endif
};

// The scheduler's identity and the context its blocks' fibers share, for one OS thread.
class ThreadIdentities {
 public:
  ThreadIdentities() {
#if defined(ZOF_SANITIZE_thread)
    scheduler.tsanFiber = __tsan_get_current_fiber();
    blockFibers_ = __tsan_create_fiber(0);
#endif
  }
  ~ThreadIdentities() {
#if defined(ZOF_SANITIZE_thread)
    __tsan_destroy_fiber(blockFibers_);
#endif
  }
  ThreadIdentities(const ThreadIdentities&) = delete;
  ThreadIdentities& operator=(const ThreadIdentities&) = delete;

  StackIdentity fiber([[maybe_unused]] const ctx::stack_context& stack) const {
    StackIdentity identity;
#if defined(ZOF_SANITIZE_address)
    identity.bottom = static_cast<const char*>(stack.sp) - stack.size;
    identity.size = stack.size;
#endif
#if defined(ZOF_SANITIZE_thread)
    identity.tsanFiber = blockFibers_;
#endif
    return identity;
  }

  StackIdentity scheduler;

 private:
#if defined(ZOF_SANITIZE_thread)
  void* blockFibers_ = nullptr;
#endif
};

// Right before leaving `from` for `to`; `leavingForGood` when `from` is a fiber that ends.
inline void beforeSwitch([[maybe_unused]] StackIdentity& from,
                         [[maybe_unused]] const StackIdentity& to,
                         [[maybe_unused]] bool leavingForGood) {
#if defined(ZOF_SANITIZE_address)
  __sanitizer_start_switch_fiber(leavingForGood ? nullptr : &from.fakeStack, to.bottom, to.size);
#endif
#if defined(ZOF_SANITIZE_thread)
  __tsan_switch_to_fiber(to.tsanFiber, 0);
#endif
}

// First thing on arriving on `self`'s stack; learns the bounds of the stack we came from.
inline void afterSwitch([[maybe_unused]] StackIdentity& self,
                        [[maybe_unused]] StackIdentity* from) {
#if defined(ZOF_SANITIZE_address)
  __sanitizer_finish_switch_fiber(self.fakeStack, from ? &from->bottom : nullptr,
                                  from ? &from->size : nullptr);
#endif
}

// ---------------------------------------------------------------------------------------------
// Grids, blocks and GPU threads

// A fault raised by device code (__zof_trap); caught in the fiber that raised it.
struct KernelFault {
  zofError_t code;
};
// Unwinds a GPU thread waiting at a barrier when its block stops after a fault.
struct BlockAbort {};

struct Grid {
  const KernelInfo* kernel;
  const Device* device;
  zof_kernel_invoker invoke;
  std::vector<void*> args;  // addresses of the launch's argument values
  dim3 gridDim;
  dim3 blockDim;
  unsigned threadsPerBlock;
  uint64_t blockCount;
  size_t sharedBytes;
  int wallClockKhz;
  std::atomic<uint64_t> nextBlock{0};
  std::atomic<zofError_t> fault{zofSuccess};
  int poolWorkers = 0;  // pool threads running blocks of this grid (under the pool's mutex)

  bool claimable() const {
    return fault.load(std::memory_order_relaxed) == zofSuccess &&
           nextBlock.load(std::memory_order_relaxed) < blockCount;
  }
  void raise(zofError_t code) {
    zofError_t none = zofSuccess;
    fault.compare_exchange_strong(none, code);
  }
};

struct Block {
  Grid& grid;
  unsigned threadCount;
  unsigned nextThread = 0;       // the next thread the loop starts
  bool loopHandedOver = false;   // a thread kept the loop's fiber: the loop goes on in a new one
  bool aborting = false;         // a thread faulted: the block stops
  std::byte* sharedMemory;
  std::unique_ptr<BlockUnitState> unitState = nullptr;
};

// One fiber, seen from inside: the GPU thread that runs on it and the way back to the scheduler.
struct FiberSide {
  ctx::fiber scheduler;
  uint3 index{};  // of the GPU thread waiting at a barrier on this fiber
  bool kept = false;  // its GPU thread reached a barrier and keeps this fiber
  StackIdentity identity;
};

// One fiber, seen from the scheduler.
struct FiberHandle {
  ctx::fiber context;  // empty once the fiber ended
  StackIdentity identity;
};

thread_local Block* currentBlock __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local FiberSide* currentFiber __attribute__((tls_model("initial-exec"))) = nullptr;

// Runs blocks on the calling OS thread: its scheduler, fiber stacks and shared memory.
class BlockRunner {
 public:
  // Deleted at the thread's exit through a thread-specific key rather than as a thread_local
  // object: that would register its destructor under the dynamic linker's lock on the thread's
  // first block, and dlclose holds that lock while a library's unregistration waits for the
  // library's queued work, which then never runs.
  static BlockRunner& forThisThread() {
    static const pthread_key_t exitKey = [] {
      pthread_key_t key;
      pthread_key_create(&key, [](void* runner) { delete static_cast<BlockRunner*>(runner); });
      return key;
    }();
    thread_local BlockRunner* runner = nullptr;
    if (runner == nullptr) {
      runner = new BlockRunner;
      pthread_setspecific(exitKey, runner);
    }
    return *runner;
  }

  void run(Grid& grid, uint64_t linearBlock) {
    Block block{grid, grid.threadsPerBlock, 0, false, false, sharedMemoryFor(grid.sharedBytes)};
    const uint64_t perPlane = uint64_t(grid.gridDim.x) * grid.gridDim.y;
    blockIdx = {static_cast<unsigned>(linearBlock % grid.gridDim.x),
                static_cast<unsigned>(linearBlock / grid.gridDim.x % grid.gridDim.y),
                static_cast<unsigned>(linearBlock / perPlane)};
    blockDim = grid.blockDim;
    gridDim = grid.gridDim;
    currentBlock = &block;

    std::vector<FiberHandle> waiting;  // fibers of threads at the barrier, in thread order
    auto runUntilBlocked = [&](FiberHandle fiber) {
      resume(fiber);
      if (fiber.context) waiting.push_back(std::move(fiber));
    };
    do {
      block.loopHandedOver = false;
      runUntilBlocked(startLoop(block));
    } while (block.loopHandedOver && block.nextThread < block.threadCount && !block.aborting);
    while (!waiting.empty()) {
      std::vector<FiberHandle> round;
      round.swap(waiting);
      for (FiberHandle& fiber : round) runUntilBlocked(std::move(fiber));
    }
    if (block.unitState != nullptr && !block.aborting) block.unitState->blockFinished();
    currentBlock = nullptr;
  }

  // Called on a GPU thread's fiber: back to the scheduler until the barrier releases.
  void suspend(FiberSide& self) {
    beforeSwitch(self.identity, identities_.scheduler, false);
    self.scheduler = std::move(self.scheduler).resume();
    afterSwitch(self.identity, nullptr);
  }

 private:
  BlockRunner() = default;

  std::byte* sharedMemoryFor(size_t bytes) {
    // Exactly the launched size, so that the address sanitizer sees an overrun.
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "shared memory is 16-byte aligned");
    if (bytes != sharedBytes_) {
      shared_.reset(bytes ? new std::byte[bytes] : nullptr);
      sharedBytes_ = bytes;
    }
    return shared_.get();
  }

  FiberHandle startLoop(Block& block) {
    FiberHandle fiber;
    ctx::stack_context stack;
    fiber.context = ctx::fiber(std::allocator_arg, PooledStack{&stacks_, &stack},
                               [this, &block](ctx::fiber&& scheduler) {
                                 return loop(block, std::move(scheduler));
                               });
    fiber.identity = identities_.fiber(stack);
    return fiber;
  }

  void resume(FiberHandle& fiber) {
    beforeSwitch(identities_.scheduler, fiber.identity, false);
    fiber.context = std::move(fiber.context).resume();
    afterSwitch(identities_.scheduler, nullptr);
  }

  ctx::fiber loop(Block& block, ctx::fiber&& scheduler) {
    FiberSide self;
    self.scheduler = std::move(scheduler);
    afterSwitch(self.identity, &identities_.scheduler);
    currentFiber = &self;
    const dim3 dims = block.grid.blockDim;
    const unsigned first = block.nextThread;
    uint3 index{first % dims.x, first / dims.x % dims.y, first / (dims.x * dims.y)};
    for (unsigned t = first; t < block.threadCount; ++t) {
      block.nextThread = t + 1;
      threadIdx = index;
      runThread(block);
      if (self.kept || block.aborting) break;
      if (++index.x == dims.x) {
        index.x = 0;
        if (++index.y == dims.y) {
          index.y = 0;
          ++index.z;
        }
      }
    }
    beforeSwitch(self.identity, identities_.scheduler, true);
    return std::move(self.scheduler);
  }

  static void runThread(Block& block) {
    try {
      block.grid.invoke(block.grid.args.data());
    } catch (const KernelFault& fault) {
      block.grid.raise(fault.code);
      block.aborting = true;
    } catch (const BlockAbort&) {
    } catch (...) {
      block.grid.raise(zofErrorLaunchFailure);
      block.aborting = true;
    }
  }

  ThreadIdentities identities_;
  StackPool stacks_;
  std::unique_ptr<std::byte[]> shared_;
  size_t sharedBytes_ = 0;
};

// Runs blocks of `grid` on the calling thread until none is left or the grid faulted.
void runBlocks(Grid& grid) {
  BlockRunner& runner = BlockRunner::forThisThread();
  while (grid.fault.load(std::memory_order_relaxed) == zofSuccess) {
    uint64_t block = grid.nextBlock.fetch_add(1, std::memory_order_relaxed);
    if (block >= grid.blockCount) return;
    runner.run(grid, block);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compute pool

struct ComputePool::Impl {
  std::mutex mutex;
  std::condition_variable wake;  // a grid has blocks to take, or the pool stops
  std::condition_variable left;  // a pool thread left a grid
  std::vector<Grid*> grids;
  bool stopping = false;
  std::vector<std::thread> threads;

  // The claimable grid with the fewest pool threads, so that concurrent grids share the pool.
  Grid* pickLocked() {
    Grid* best = nullptr;
    for (Grid* grid : grids)
      if (grid->claimable() && (best == nullptr || grid->poolWorkers < best->poolWorkers))
        best = grid;
    return best;
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      Grid* grid = nullptr;
      wake.wait(lock, [&] { return stopping || (grid = pickLocked()) != nullptr; });
      if (stopping) return;
      ++grid->poolWorkers;
      lock.unlock();
      runBlocks(*grid);
      lock.lock();
      if (--grid->poolWorkers == 0) left.notify_all();
    }
  }

  void post(Grid& grid) {
    {
      std::lock_guard lock(mutex);
      grids.push_back(&grid);
    }
    if (grid.blockCount - 1 >= threads.size()) {
      wake.notify_all();
    } else {
      for (uint64_t i = 1; i < grid.blockCount; ++i) wake.notify_one();
    }
  }

  // No pool thread takes the grid any more once this returns.
  void retire(Grid& grid) {
    std::unique_lock lock(mutex);
    grids.erase(std::find(grids.begin(), grids.end(), &grid));
    left.wait(lock, [&] { return grid.poolWorkers == 0; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) thread.join();
  }
};

ComputePool::ComputePool(int threads) : impl_(std::make_unique<Impl>()) {
  try {
    for (int i = 0; i < threads; ++i)
      impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
  } catch (...) {
    impl_->stop();  // the workers started before the system refused one
    throw;
  }
}

ComputePool::~ComputePool() { impl_->stop(); }

zofError_t runKernel(Device& device, const KernelLaunch& launch) {
  const KernelInfo& kernel = *launch.kernel_;
  Grid grid{.kernel = &kernel,
            .device = &device,
            .invoke = kernel.code->invoke,
            .args = {},
            .gridDim = launch.grid_,
            .blockDim = launch.block_,
            .threadsPerBlock = launch.block_.x * launch.block_.y * launch.block_.z,
            .blockCount = uint64_t(launch.grid_.x) * launch.grid_.y * launch.grid_.z,
            .sharedBytes = launch.sharedMem_,
            .wallClockKhz = device.config().wallClockKhz};
  for (size_t offset : kernel.offsets)
    grid.args.push_back(const_cast<std::byte*>(launch.args_->data()) + offset);

  ComputePool::Impl& pool = *device.computePool().impl_;
  const bool shared = grid.blockCount > 1 && !pool.threads.empty();
  if (shared) pool.post(grid);
  runBlocks(grid);
  if (shared) pool.retire(grid);
  return grid.fault.load();
}

// ---------------------------------------------------------------------------------------------
// The running block, for built-ins outside the pool

const Device& blockDevice() { return *currentBlock->grid.device; }
std::byte* blockSharedMemory() { return currentBlock->sharedMemory; }
size_t blockSharedBytes() { return currentBlock->grid.sharedBytes; }
std::unique_ptr<BlockUnitState>& blockUnitState() { return currentBlock->unitState; }
void faultKernel(zofError_t code) { throw KernelFault{code}; }

const KernelInfo& runningKernel() { return *currentBlock->grid.kernel; }

}  // namespace zof::rt

// ---------------------------------------------------------------------------------------------
// Device built-ins

using zof::rt::currentBlock;
using zof::rt::currentFiber;

namespace {

// Built-ins that act on the running GPU thread mean nothing on the host.
void requireKernel(const char* builtin) {
  if (currentBlock != nullptr) return;
  std::fprintf(stderr, "zof: %s called outside a kernel\n", builtin);
  std::abort();
}

}  // namespace

void zof::rt::requireRunningBlock(const char* builtin) { requireKernel(builtin); }

extern "C" {

void __syncthreads(void) {
  requireKernel("__syncthreads()");
  zof::rt::FiberSide& self = *currentFiber;
  zof::rt::Block& block = *currentBlock;
  if (!self.kept) {
    self.kept = true;
    block.loopHandedOver = true;
  }
  self.index = threadIdx;
  zof::rt::BlockRunner::forThisThread().suspend(self);
  currentFiber = &self;
  threadIdx = self.index;
  if (block.aborting) throw zof::rt::BlockAbort{};
}

uint64_t wall_clock64(void) {
  int khz = 0;
  if (currentBlock != nullptr)
    khz = currentBlock->grid.wallClockKhz;
  else if (zof::rt::ensureInitialized() == zofSuccess)
    khz = zof::rt::currentDevice().config().wallClockKhz;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned __int128 ns = static_cast<unsigned __int128>(now.tv_sec) * 1000000000u +
                         static_cast<unsigned __int128>(now.tv_nsec);
  return static_cast<uint64_t>(ns * static_cast<unsigned>(khz) / 1000000u);
}

void __zof_sleep(unsigned int n) {
  if (n == 0)
    sched_yield();
  else
    std::this_thread::sleep_for(std::chrono::microseconds(n));
}

void __zof_trap(void) {
  requireKernel("__zof_trap()");
  throw zof::rt::KernelFault{zofErrorIllegalInstruction};
}

void* __zof_dynamic_shared_memory(void) {
  return currentBlock != nullptr ? currentBlock->sharedMemory : nullptr;
}

}  // extern "C"
