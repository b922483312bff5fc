// Internal interface of kernel execution: registered device code, launch preparation and the
// per-device compute pool that runs grids.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime.h"
#include "zof/zof_code_object.h"

namespace zof::rt {

namespace spirv {
class OffloadImage;
struct Kernel;
}  // namespace spirv

// Whether the device code of one registered bundle may still run. Its library may be unloaded
// (dlclose) once the bundle is unregistered, so unregistration waits for the work that was
// queued with the code's kernels, and work queued later is refused.
class CodeLifetime {
 public:
  // False once unloading began.
  bool pin();
  // Another pin on code that is pinned already: never refused, since unloading waits for it.
  void repin();
  void unpin();
  // Refuses new pins and waits until the held ones are released.
  void unload();

 private:
  std::atomic<uint64_t> state_{0};  // pins times 2, plus 1 once unloading
  std::mutex mutex_;
  std::condition_variable released_;
};

// Holds a pin on device code for queued work that runs it; copies hold pins of their own.
class CodePin {
 public:
  CodePin() = default;
  // Empty when the code is being, or has been, unloaded.
  explicit CodePin(CodeLifetime* code) : code_(code && code->pin() ? code : nullptr) {}
  CodePin(const CodePin& other) : code_(other.code_) {
    if (code_) code_->repin();
  }
  CodePin(CodePin&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}
  CodePin& operator=(CodePin other) noexcept {
    std::swap(code_, other.code_);
    return *this;
  }
  ~CodePin() {
    if (code_) code_->unpin();
  }
  explicit operator bool() const { return code_ != nullptr; }

 private:
  CodeLifetime* code_ = nullptr;
};

// A kernel made known by __zofRegisterFunction, with the settings of the attribute API. Records
// live until the process ends: launches kept by queued work or graphs may outlive unregistration.
struct RegisteredKernel {
  const void* handle = nullptr;  // host-side address
  std::string name;              // mangled device name
  unsigned threadLimit = 0;      // the kernel's own limit of threads per block
  const zof_code_bundle* bundle = nullptr;  // null when the registered bundle is unusable
  std::shared_ptr<spirv::OffloadImage> offload;  // set when an offload bundle was registered
  std::atomic<int> maxDynamicSharedBytes{-1};  // -1: the device's limit
  std::atomic<int> preferredCarveout{-1};  // percent, -1 when no preference was set
  std::atomic<int> sharedMemConfig{zofSharedMemBankSizeDefault};
  // Of the code it runs: its bundle's, shared by the bundle's kernels.
  std::shared_ptr<CodeLifetime> lifetime = std::make_shared<CodeLifetime>();
};

// A registered kernel bound to a processor: its device code and argument layout.
struct KernelInfo {
  RegisteredKernel* kernel = nullptr;
  const zof_kernel_entry* code = nullptr;
  std::vector<size_t> offsets;  // of each parameter's value in the packed arguments
  size_t argumentBytes = 0;
  unsigned maxBlockDim[3] = {~0u, ~0u, ~0u};  // the code's own limits (a declared maximum)
  std::shared_ptr<const spirv::Kernel> spirv;  // set when the code is a SPIR-V entry point
};

// The limits a device enforces on launches, as its properties report them.
struct LaunchLimits {
  unsigned maxThreadsPerBlock = 0;
  unsigned maxBlockDim[3] = {};
  unsigned maxGridDim[3] = {};
  size_t sharedMemPerBlock = 0;
};
const LaunchLimits& launchLimits(const Device& device);

// The kernel registered under host handle `func`, or null.
RegisteredKernel* findKernel(const void* func);
// The kernel's device code for `device`'s processor, bound on first use; null when the program
// carries none usable, with `failure` (when given) set to the error a launch gets:
// zofErrorNoBinaryForProcessor, or for an offload bundle also zofErrorInvalidImage or
// zofErrorNotSupported.
const KernelInfo* bindKernel(RegisteredKernel& kernel, const Device& device,
                             zofError_t* failure = nullptr);
// The device code of `kernel` (by its name) for `processor` in `bundle`, with its argument
// layout; null when the bundle has none.
std::unique_ptr<KernelInfo> bindCode(RegisteredKernel& kernel, const zof_code_bundle& bundle,
                                     const std::string& processor);
// The largest block, and the most dynamic shared memory, the kernel may be launched with.
unsigned maxThreadsPerBlock(const RegisteredKernel& kernel, const Device& device);
size_t maxDynamicSharedBytes(const RegisteredKernel& kernel, const Device& device);

// The compute units of one device: worker threads that run the blocks of grids.
class ComputePool {
 public:
  // Throws std::system_error when the system refuses a thread, after stopping those started.
  explicit ComputePool(int threads);
  ~ComputePool();  // stops and joins the workers
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  struct Impl;

 private:
  friend zofError_t runKernel(Device& device, const class KernelLaunch& launch);
  std::unique_ptr<Impl> impl_;
};

// A validated launch of a kernel with its own copy of the argument values. Copyable: graph
// nodes keep one, a stream operation keeps another.
class KernelLaunch {
 public:
  // One block of one thread.
  bool singleThread() const;
  const KernelInfo* kernel() const { return kernel_; }
  // A pin on the kernel's device code for queued work; empty when the code was unregistered.
  CodePin pinCode() const { return CodePin(kernel_->kernel->lifetime.get()); }

 private:
  friend zofError_t prepareBoundLaunch(Device&, const KernelInfo&, dim3, dim3, size_t, void**,
                                       std::shared_ptr<const void>, KernelLaunch*);
  friend zofError_t runKernel(Device& device, const KernelLaunch& launch);
  const KernelInfo* kernel_ = nullptr;
  std::shared_ptr<const void> codeOwner_;  // keeps loaded device code alive while launched
  dim3 grid_;
  dim3 block_;
  size_t sharedMem_ = 0;
  std::shared_ptr<const std::vector<std::byte>> args_;  // packed argument values
};

// The kernel whose grid the calling GPU thread belongs to (device code only).
const KernelInfo& runningKernel();

// Binds the registered device code to every device (at initialisation, unless loading is
// deferred to the first launch of each kernel). Runs with the initialisation lock held, after
// the devices exist: it must not call ensureInitialized().
void loadRegisteredCode();

// Validates a launch of the kernel whose host-side handle is `func` on `device` (shape, limits,
// known handle, device code for the device's processor) and copies the argument values that
// `args` points to. Binds deferred device code on first use.
zofError_t prepareKernelLaunch(Device& device, const void* func, dim3 grid, dim3 block,
                               size_t sharedMem, void** args, KernelLaunch* out);
// The same for device code already bound to the device's processor. `codeOwner` (null for
// registered code) keeps the device code, a loaded code object, alive as long as the launch.
zofError_t prepareBoundLaunch(Device& device, const KernelInfo& info, dim3 grid, dim3 block,
                              size_t sharedMem, void** args, std::shared_ptr<const void> codeOwner,
                              KernelLaunch* out);
// Queues a prepared launch on `stream` as a kernel packet. The operation holds a pin on the
// kernel's device code until it has run, reports a kernel fault to the stream and the process's
// extended last error, and stamps `started` and `ended` (when given) around the kernel itself.
// zofErrorInvalidDeviceFunction when the code was unregistered meanwhile.
zofError_t queueLaunch(Stream& stream, const KernelLaunch& launch, EventStamp started = {},
                       EventStamp ended = {});
// Runs the grid to completion. The calling thread takes part in running blocks, so a grid always
// makes progress, and blocks run in parallel on the device's compute pool. Returns the fault of
// a kernel that failed while running, or zofSuccess.
zofError_t runKernel(Device& device, const KernelLaunch& launch);

// ---------------------------------------------------------------------------------------------
// The running block, for device built-ins implemented outside the compute pool (the tensor
// unit). Called by a GPU thread, on the OS thread that runs its block.

// State a device unit keeps for one block: made by the unit on first use, told when every
// thread of the block has returned (not when the block stopped on a fault), destroyed when the
// block ends.
class BlockUnitState {
 public:
  virtual ~BlockUnitState() = default;
  virtual void blockFinished() = 0;
};

// Aborts the process, naming `builtin`, when the calling thread runs no block (a device
// built-in called on the host).
void requireRunningBlock(const char* builtin);
// The device whose grid the running block belongs to.
const Device& blockDevice();
// The block's dynamic shared memory, of the launch's size.
std::byte* blockSharedMemory();
size_t blockSharedBytes();
// The block's unit state slot, empty when the block starts.
std::unique_ptr<BlockUnitState>& blockUnitState();
// Faults the kernel with `code`, like __zof_trap: the grid stops and the launch's stream
// reports the fault.
[[noreturn]] void faultKernel(zofError_t code);

}  // namespace zof::rt
