// Internal interface of kernel execution: registered device code, launch preparation and the
// per-device compute pool that runs grids.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime.h"

namespace zof::rt {

struct KernelInfo;  // a registered kernel bound to a device's processor (kernels.cpp)

// The compute units of one device: worker threads that run the blocks of grids.
class ComputePool {
 public:
  explicit ComputePool(int threads);
  ~ComputePool();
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
