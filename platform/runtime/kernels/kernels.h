// Internal interface of kernel execution: registered device code, launch preparation and the
// per-device compute pool that runs grids.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "runtime.h"
#include "zof/zof_code_object.h"

namespace zof::rt {

// A kernel made known by __zofRegisterFunction, with the settings of the attribute API. Records
// live until the process ends: launches kept by queued work or graphs may outlive unregistration.
struct RegisteredKernel {
  const void* handle = nullptr;  // host-side address
  std::string name;              // mangled device name
  unsigned threadLimit = 0;      // the kernel's own limit of threads per block
  const zof_code_bundle* bundle = nullptr;  // null when the registered bundle is unusable
  std::atomic<int> maxDynamicSharedBytes{-1};  // -1: the device's limit
  std::atomic<int> preferredCarveout{-1};  // percent, -1 when no preference was set
  std::atomic<int> sharedMemConfig{zofSharedMemBankSizeDefault};
};

// A registered kernel bound to a processor: its device code and argument layout.
struct KernelInfo {
  RegisteredKernel* kernel = nullptr;
  const zof_kernel_entry* code = nullptr;
  std::vector<size_t> offsets;  // of each parameter's value in the packed arguments
  size_t argumentBytes = 0;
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
// carries none for that processor.
const KernelInfo* bindKernel(RegisteredKernel& kernel, const Device& device);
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

 private:
  friend zofError_t prepareKernelLaunch(Device&, const void*, dim3, dim3, size_t, void**,
                                        KernelLaunch*);
  friend zofError_t runKernel(Device& device, const KernelLaunch& launch);
  const KernelInfo* kernel_ = nullptr;
  dim3 grid_;
  dim3 block_;
  size_t sharedMem_ = 0;
  std::shared_ptr<const std::vector<std::byte>> args_;  // packed argument values
};

// Binds the registered device code to every device (at initialisation, unless loading is
// deferred to the first launch of each kernel). Runs with the initialisation lock held, after
// the devices exist: it must not call ensureInitialized().
void loadRegisteredCode();

// Validates a launch of the kernel whose host-side handle is `func` on `device` (shape, limits,
// known handle, device code for the device's processor) and copies the argument values that
// `args` points to. Binds deferred device code on first use.
zofError_t prepareKernelLaunch(Device& device, const void* func, dim3 grid, dim3 block,
                               size_t sharedMem, void** args, KernelLaunch* out);
// Runs the grid to completion. The calling thread takes part in running blocks, so a grid always
// makes progress, and blocks run in parallel on the device's compute pool. Returns the fault of
// a kernel that failed while running, or zofSuccess.
zofError_t runKernel(Device& device, const KernelLaunch& launch);

}  // namespace zof::rt
