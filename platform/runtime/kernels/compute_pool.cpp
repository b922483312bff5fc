// Kernel execution: the per-device compute pool that runs the blocks of grids, GPU threads as
// fibers with a real block-wide barrier, and the device built-ins that read the running thread.
//
// A block runs wholly on one OS thread. Its threads run one after another in the kernel's own
// thread loop (generated with the kernel, so the kernel's body inlines into it), right on the OS
// thread's stack. A thread that reaches __syncthreads() keeps the stack it is on (suspended), and
// the loop over the remaining threads goes on in a fresh fiber. When every live thread has
// arrived, the suspended ones resume in order, each on its own stack from then on. A barrier-free
// block so costs about a loop iteration per thread, and no fiber at all.
//
// This file defines and sets the built-ins that kernels see read-only.
#define ZOF_RUNTIME_SETS_BUILTINS
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kernels/kernels.h"
#include "per_thread.h"
#include "waiting.h"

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
__thread zof_builtin_dim3 blockDim __attribute__((tls_model("initial-exec")));
__thread zof_builtin_dim3 gridDim __attribute__((tls_model("initial-exec")));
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

// What the sanitizers must be told about one stack of control: the OS thread's own stack or a
// fiber's. Boost's fibers have no hooks, so every switch is announced here.
//
// The thread sanitizer keeps a heavy context per fiber and caps their number; blocks of 1024
// threads waiting at a barrier on every compute unit would exceed it. The fibers of one OS
// thread's blocks never run at the same time, so they share one context, which orders their
// accesses exactly as they run; switches between it and the OS thread's are announced. The
// context's shadow call stack then holds the frames of several fibers, each fiber's own entries
// and exits balanced; this file records none (see CMakeLists.txt), since a function that
// switches would enter on one context and leave on another.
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

// The identity of the OS thread's own stack and the context its blocks' fibers share.
class ThreadIdentities {
 public:
  ThreadIdentities() {
#if defined(ZOF_SANITIZE_thread)
    threadStack.tsanFiber = __tsan_get_current_fiber();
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

  StackIdentity threadStack;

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
  // Fibers that share a context need no switch: they run in program order.
  if (to.tsanFiber != from.tsanFiber) __tsan_switch_to_fiber(to.tsanFiber, 0);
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

// A fault raised by device code (__zof_trap); caught where the thread loop started.
struct KernelFault {
  zofError_t code;
};
// Unwinds a GPU thread waiting at a barrier when its block stops after a fault.
struct BlockAbort {};

struct Grid {
  const KernelInfo* kernel;
  const Device* device;
  zof_kernel_invoker invoke;
  zof_thread_loop runThreads;  // null: `invoke` once per thread
  void** args;                 // addresses of the launch's argument values
  dim3 gridDim;
  dim3 blockDim;
  unsigned threadsPerBlock;
  uint64_t blockCount;
  size_t sharedBytes;
  int wallClockKhz;
  unsigned runners = 1;  // threads that may take blocks: sizes the share each takes at once
  // Who waits for the grid (the waiters of the stream it runs on, if any), and since when it runs.
  Progress* waiters = nullptr;
  std::chrono::steady_clock::time_point start{};
  std::atomic<bool> waitersWoken{false};
  std::atomic<zofError_t> fault{zofSuccess};
  // Changed as blocks are claimed and threads come and go: on lines of their own, so that what
  // every block reads above stays in every core's cache.
  alignas(64) std::atomic<uint64_t> nextBlock{0};
  alignas(64) std::atomic<int> poolWorkers{0};  // pool threads running blocks of this grid

  bool claimable() const {
    return fault.load(std::memory_order_relaxed) == zofSuccess &&
           nextBlock.load(std::memory_order_relaxed) < blockCount;
  }
  void raise(zofError_t code) {
    zofError_t none = zofSuccess;
    fault.compare_exchange_strong(none, code);
  }

  // Claims the next blocks, [*first, *end): a share that shrinks as the grid drains, so that the
  // threads meet near the end, and single blocks whenever few are left (blocks that wait for each
  // other then still run at once). False when none is left or the grid faulted.
  bool claim(uint64_t* first, uint64_t* end) {
    uint64_t next = nextBlock.load(std::memory_order_relaxed);
    uint64_t share;
    do {
      if (next >= blockCount || fault.load(std::memory_order_relaxed) != zofSuccess) return false;
      share = std::max<uint64_t>(1, (blockCount - next) / (4 * uint64_t(runners)));
    } while (!nextBlock.compare_exchange_weak(next, next + share, std::memory_order_relaxed));
    *first = next;
    *end = next + share;
    if (waiters != nullptr && !waitersWoken.load(std::memory_order_relaxed))
      wakeWaitersNearEnd(*end);
    return true;
  }

  // A thread that sleeps until the grid ends takes a while to wake up: once the blocks left
  // should take about that long, its waiters wake and poll for the end instead.
  void wakeWaitersNearEnd(uint64_t claimed) {
    constexpr auto kWakeUpTime = std::chrono::microseconds(50);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed * double(blockCount - claimed) / double(claimed) > kWakeUpTime) return;
    if (!waitersWoken.exchange(true, std::memory_order_relaxed)) waiters->finishingSoon();
  }
};

// One block while it runs. Its threads run as a plain loop on the OS thread's own stack (the
// thread stack). When one of them reaches a barrier, a scheduler fiber takes the block over:
// that thread keeps the thread stack, the loop over the remaining threads goes on in fresh
// fibers, and the block ends back on the thread stack once every thread returned.
struct Block {
  Grid& grid;
  std::byte* sharedMemory;
  unsigned nextThread = 0;      // the thread the next loop starts with
  bool loopHandedOver = false;  // a thread kept the loop's stack: the loop goes on in a new fiber
  bool aborting = false;        // a thread faulted: the block stops
  bool threadStackReturned = false;  // the thread that kept the thread stack has returned
  StackIdentity scheduler{};    // of the scheduler fiber
  std::unique_ptr<BlockUnitState> unitState = nullptr;
};

// A stack that runs GPU threads, seen from inside: the thread stack or a fiber's.
struct ThreadStack {
  ctx::fiber scheduler;     // the way back to the scheduler fiber (empty until there is one)
  StackIdentity* identity;  // of this stack
  uint3 index{};            // of the GPU thread waiting at a barrier on this stack
  bool kept = false;        // its GPU thread reached a barrier and keeps this stack
};

// A stack that runs GPU threads, seen from the scheduler fiber.
struct StackHandle {
  ctx::fiber context;  // empty once a fiber ended
  StackIdentity identity;  // of a fiber
  bool isThreadStack = false;
};

thread_local Block* currentBlock __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local ThreadStack* currentStack __attribute__((tls_model("initial-exec"))) = nullptr;

// Runs blocks on the calling OS thread: its stacks, their sanitizer identities and the block's
// shared memory.
class BlockRunner {
 public:
  BlockRunner() = default;
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;
  static BlockRunner& forThisThread() { return perThread<BlockRunner>(); }

  void run(Grid& grid, uint64_t linearBlock) {
    Block block{grid, sharedMemoryFor(grid.sharedBytes)};
    if (grid.gridDim.y == 1 && grid.gridDim.z == 1) {
      blockIdx = {static_cast<unsigned>(linearBlock), 0, 0};
    } else {
      const uint64_t perPlane = uint64_t(grid.gridDim.x) * grid.gridDim.y;
      blockIdx = {static_cast<unsigned>(linearBlock % grid.gridDim.x),
                  static_cast<unsigned>(linearBlock / grid.gridDim.x % grid.gridDim.y),
                  static_cast<unsigned>(linearBlock / perPlane)};
    }
    blockDim = {grid.blockDim.x, grid.blockDim.y, grid.blockDim.z};
    gridDim = {grid.gridDim.x, grid.gridDim.y, grid.gridDim.z};
    currentBlock = &block;
    ThreadStack own{{}, &identities_.threadStack};
    runLoop(block, own);
    if (own.kept) {
      // Our thread went through a barrier and has returned: the scheduler finishes the block
      // and ends by coming back here.
      block.threadStackReturned = true;
      beforeSwitch(identities_.threadStack, block.scheduler, false);
      std::move(own.scheduler).resume();
      afterSwitch(identities_.threadStack, nullptr);
    }
    if (block.unitState != nullptr && !block.aborting) block.unitState->blockFinished();
    currentBlock = nullptr;
  }

  // Called by a GPU thread at a barrier: over to the scheduler fiber until the barrier releases.
  // The block's first barrier reached on the thread stack starts the scheduler fiber.
  void suspend(Block& block, ThreadStack& self) {
    if (!self.scheduler) {
      ctx::stack_context stack;
      self.scheduler = ctx::fiber(std::allocator_arg, PooledStack{&stacks_, &stack},
                                  [this, &block](ctx::fiber&& threadStack) {
                                    return schedule(block, std::move(threadStack));
                                  });
      block.scheduler = identities_.fiber(stack);
    }
    beforeSwitch(*self.identity, block.scheduler, false);
    self.scheduler = std::move(self.scheduler).resume();
    afterSwitch(*self.identity, nullptr);
  }

 private:
  std::byte* sharedMemoryFor(size_t bytes) {
    // Exactly the launched size, so that the address sanitizer sees an overrun.
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= 16, "shared memory is 16-byte aligned");
    if (bytes != sharedBytes_) {
      shared_.reset(bytes ? new std::byte[bytes] : nullptr);
      sharedBytes_ = bytes;
    }
    return shared_.get();
  }

  // Runs the block's threads from block.nextThread on, on the calling stack, until all returned
  // or one of them keeps the stack at a barrier.
  static void runLoop(Block& block, ThreadStack& self) {
    currentStack = &self;
    Grid& grid = block.grid;
    try {
      if (grid.runThreads != nullptr) {
        grid.runThreads(grid.args, block.nextThread, &self.kept);
      } else {
        const dim3 shape = grid.blockDim;
        for (unsigned t = block.nextThread; t < grid.threadsPerBlock && !self.kept; ++t) {
          threadIdx = {t % shape.x, t / shape.x % shape.y, t / shape.x / shape.y};
          grid.invoke(grid.args);
        }
      }
    } catch (const KernelFault& fault) {
      grid.raise(fault.code);
      block.aborting = true;
    } catch (const BlockAbort&) {
    } catch (...) {
      grid.raise(zofErrorLaunchFailure);
      block.aborting = true;
    }
  }

  // The scheduler fiber. The thread that kept the thread stack waits at the barrier; the loop
  // goes on in fresh fibers; then the threads waiting at a barrier resume in thread order, round
  // after round, until every one returned. Ends on the thread stack.
  ctx::fiber schedule(Block& block, ctx::fiber&& threadStack) {
    afterSwitch(block.scheduler, &identities_.threadStack);
    std::vector<StackHandle> waiting;  // in thread order
    waiting.push_back({std::move(threadStack), {}, true});
    ctx::fiber home;  // the thread stack, once its thread returned
    auto runUntilBlocked = [&](StackHandle stack) {
      beforeSwitch(block.scheduler, stack.isThreadStack ? identities_.threadStack : stack.identity,
                   false);
      stack.context = std::move(stack.context).resume();
      afterSwitch(block.scheduler, nullptr);
      if (stack.isThreadStack && block.threadStackReturned)
        home = std::move(stack.context);
      else if (stack.context)
        waiting.push_back(std::move(stack));
    };
    while (block.loopHandedOver && block.nextThread < block.grid.threadsPerBlock &&
           !block.aborting) {
      block.loopHandedOver = false;
      runUntilBlocked(startLoop(block));
    }
    while (!waiting.empty()) {
      std::vector<StackHandle> round;
      round.swap(waiting);
      for (StackHandle& stack : round) runUntilBlocked(std::move(stack));
    }
    beforeSwitch(block.scheduler, identities_.threadStack, true);
    return home;
  }

  StackHandle startLoop(Block& block) {
    ctx::stack_context stack;
    ctx::fiber fiber(std::allocator_arg, PooledStack{&stacks_, &stack},
                     [&block](ctx::fiber&& scheduler) {
                       return loop(block, std::move(scheduler));
                     });
    return {std::move(fiber), identities_.fiber(stack)};
  }

  static ctx::fiber loop(Block& block, ctx::fiber&& scheduler) {
    StackIdentity identity;
    ThreadStack self{std::move(scheduler), &identity};
    afterSwitch(identity, nullptr);
    runLoop(block, self);
    beforeSwitch(identity, block.scheduler, true);
    return std::move(self.scheduler);
  }

  ThreadIdentities identities_;
  StackPool stacks_;
  std::unique_ptr<std::byte[]> shared_;
  size_t sharedBytes_ = 0;
};

// Runs blocks of `grid` on the calling thread until none is left or the grid faulted.
void runBlocks(Grid& grid) {
  BlockRunner& runner = BlockRunner::forThisThread();
  uint64_t first = 0;
  uint64_t end = 0;
  while (grid.claim(&first, &end)) {
    for (uint64_t block = first; block < end; ++block) {
      if (grid.fault.load(std::memory_order_relaxed) != zofSuccess) return;
      runner.run(grid, block);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compute pool

// Guards the pool's short critical sections. Its threads all reach for it at once when a grid
// is posted: spinning a little before sleeping in the kernel spares them a system call each.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

struct ComputePool::Impl {
  AdaptiveMutex lock;  // guards grids
  std::vector<Grid*> grids;
  std::atomic<uint64_t> posted{0};  // grids posted so far
  std::atomic<bool> stopping{false};
  WakeWord gridPosted;  // pool threads sleep here for a grid
  WakeWord gridLeft;    // a pool thread left a grid
  std::vector<std::thread> threads;

  // The claimable grid with the fewest pool threads, so that concurrent grids share the pool;
  // joined under the lock, so that a retired grid is never joined.
  Grid* joinLocked() {
    Grid* best = nullptr;
    for (Grid* grid : grids)
      if (grid->claimable() && (best == nullptr || grid->poolWorkers < best->poolWorkers))
        best = grid;
    if (best != nullptr) best->poolWorkers.fetch_add(1, std::memory_order_relaxed);
    return best;
  }

  void work() {
    for (;;) {
      Grid* grid = nullptr;
      uint64_t seen = 0;
      {
        std::lock_guard guard(lock);
        if (stopping.load(std::memory_order_relaxed)) return;
        seen = posted.load(std::memory_order_relaxed);
        grid = joinLocked();
      }
      if (grid == nullptr) {
        waitUntil(
            gridPosted,
            [&] {
              return posted.load(std::memory_order_acquire) != seen ||
                     stopping.load(std::memory_order_acquire);
            },
            PollKind::IdleComputeUnit);
        continue;
      }
      {
        CoreInUse busy;
        runBlocks(*grid);
      }
      // The grid may be gone once we left it.
      if (grid->poolWorkers.fetch_sub(1, std::memory_order_acq_rel) == 1) gridLeft.notify();
    }
  }

  void post(Grid& grid) {
    {
      std::lock_guard guard(lock);
      grids.push_back(&grid);
      posted.fetch_add(1, std::memory_order_release);
    }
    gridPosted.notify();
  }

  // No pool thread runs the grid any more once this returns.
  void retire(Grid& grid) {
    {
      std::lock_guard guard(lock);
      grids.erase(std::find(grids.begin(), grids.end(), &grid));
    }
    // The pool threads still in the grid run their last blocks.
    waitUntil(
        gridLeft, [&] { return grid.poolWorkers.load(std::memory_order_acquire) == 0; },
        PollKind::Imminent);
  }

  // Stops and joins the workers started so far.
  void stop() {
    {
      std::lock_guard guard(lock);
      stopping.store(true, std::memory_order_release);
    }
    gridPosted.notify();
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
  // Addresses of the argument values; on the stack for the usual few parameters.
  constexpr size_t kInlineArgs = 16;
  void* inlineArgs[kInlineArgs];
  std::vector<void*> manyArgs;
  void** args = inlineArgs;
  if (kernel.offsets.size() > kInlineArgs) {
    manyArgs.resize(kernel.offsets.size());
    args = manyArgs.data();
  }
  for (size_t i = 0; i < kernel.offsets.size(); ++i)
    args[i] = const_cast<std::byte*>(launch.args_->data()) + kernel.offsets[i];

  ComputePool::Impl& pool = *device.computePool().impl_;
  Grid grid{.kernel = &kernel,
            .device = &device,
            .invoke = kernel.code->invoke,
            .runThreads = kernel.code->runThreads,
            .args = args,
            .gridDim = launch.grid_,
            .blockDim = launch.block_,
            .threadsPerBlock = launch.block_.x * launch.block_.y * launch.block_.z,
            .blockCount = uint64_t(launch.grid_.x) * launch.grid_.y * launch.grid_.z,
            .sharedBytes = launch.sharedMem_,
            .wallClockKhz = device.config().wallClockKhz,
            .runners = static_cast<unsigned>(pool.threads.size()) + 1};
  if (grid.blockCount == 1) {  // the common small launch: nothing to share or claim
    BlockRunner::forThisThread().run(grid, 0);
    return grid.fault.load();
  }
  const bool shared = !pool.threads.empty();
  if (shared) {
    if (Stream* stream = Stream::runningOnThisThread()) {
      grid.waiters = stream->progress().get();
      grid.start = std::chrono::steady_clock::now();
    }
    pool.post(grid);
    CoreInUse busy;
    runBlocks(grid);
  } else {
    runBlocks(grid);
  }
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
using zof::rt::currentStack;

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
  zof::rt::ThreadStack& self = *currentStack;
  zof::rt::Block& block = *currentBlock;
  if (!self.kept) {
    const dim3 shape = block.grid.blockDim;
    self.kept = true;
    block.loopHandedOver = true;
    block.nextThread = (threadIdx.z * shape.y + threadIdx.y) * shape.x + threadIdx.x + 1;
  }
  self.index = threadIdx;
  zof::rt::BlockRunner::forThisThread().suspend(block, self);
  currentStack = &self;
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
  // 64 cycles of a 2 GHz device clock per unit.
  zof::rt::pauseBriefly(std::chrono::nanoseconds(32) * n);
}

void __zof_trap(void) {
  requireKernel("__zof_trap()");
  throw zof::rt::KernelFault{zofErrorIllegalInstruction};
}

void* __zof_dynamic_shared_memory(void) {
  return currentBlock != nullptr ? currentBlock->sharedMemory : nullptr;
}

}  // extern "C"
