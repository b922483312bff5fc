// Kernel launches: the launch call, the compiler's call-configuration stack, and the per-kernel
// attribute API.
#include "kernels/kernels.h"

namespace {

using namespace zof::rt;

struct CallConfiguration {
  dim3 grid;
  dim3 block;
  size_t sharedMem;
  zofStream_t stream;
};

// Pushed by a launch and popped by the kernel's host stub, on the same host thread.
thread_local std::vector<CallConfiguration> callConfigurations;

// Initialises the runtime and finds the kernel registered under `func`, with device code for the
// current device.
zofError_t registeredKernel(const void* func, RegisteredKernel** out) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  *out = findKernel(func);
  if (*out == nullptr) return zofErrorInvalidDeviceFunction;
  zofError_t unbound = zofSuccess;
  if (bindKernel(**out, currentDevice(), &unbound) == nullptr) return unbound;
  return zofSuccess;
}

}  // namespace

zofError_t zof::rt::queueLaunch(Stream& stream, const KernelLaunch& launch, EventStamp started,
                                EventStamp ended) {
  CodePin pin = launch.pinCode();
  if (!pin) return zofErrorInvalidDeviceFunction;  // unregistered meanwhile
  Stream* target = &stream;
  uint64_t seq = submit(
      stream,
      [target, launch, pin, started, ended] {
        started.stamp();
        if (zofError_t fault = runKernel(target->device(), launch); fault != zofSuccess) {
          raiseExecutionError(fault);
          target->setFault(fault);
        }
        ended.stamp();
      },
      kKernelPacket);
  started.publish(seq);
  ended.publish(seq);
  return zofSuccess;
}

extern "C" {

// The extended launch without events.
zofError_t zofLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                           size_t sharedMemBytes, zofStream_t stream) {
  return zofExtLaunchKernel(func, grid, block, args, sharedMemBytes, stream, nullptr, nullptr, 0);
}

zofError_t __zofPushCallConfiguration(dim3 grid, dim3 block, size_t sharedMem,
                                      zofStream_t stream) {
  callConfigurations.push_back({grid, block, sharedMem, stream});
  return zofSuccess;
}

zofError_t __zofPopCallConfiguration(dim3* grid, dim3* block, size_t* sharedMem,
                                     zofStream_t* stream) {
  if (grid == nullptr || block == nullptr || sharedMem == nullptr || stream == nullptr)
    return record(zofErrorInvalidValue);
  if (callConfigurations.empty()) return record(zofErrorInvalidConfiguration);
  const CallConfiguration& top = callConfigurations.back();
  *grid = top.grid;
  *block = top.block;
  *sharedMem = top.sharedMem;
  *stream = top.stream;
  callConfigurations.pop_back();
  return zofSuccess;
}

zofError_t zofFuncGetAttributes(zofFuncAttributes* attr, const void* func) {
  if (attr == nullptr) return record(zofErrorInvalidValue);
  RegisteredKernel* kernel = nullptr;
  if (zofError_t error = registeredKernel(func, &kernel); error != zofSuccess)
    return record(error);
  const Device& device = currentDevice();
  *attr = zofFuncAttributes{};
  // Static shared memory is thread-local storage of the block's OS thread, outside any arena:
  // it counts for nothing against the block's limit.
  attr->sharedSizeBytes = 0;
  attr->maxThreadsPerBlock = static_cast<int>(maxThreadsPerBlock(*kernel, device));
  attr->maxDynamicSharedSizeBytes = static_cast<int>(maxDynamicSharedBytes(*kernel, device));
  attr->preferredShmemCarveout = kernel->preferredCarveout.load();
  return zofSuccess;
}

zofError_t zofFuncSetAttribute(const void* func, zofFuncAttribute attr, int value) {
  RegisteredKernel* kernel = nullptr;
  if (zofError_t error = registeredKernel(func, &kernel); error != zofSuccess)
    return record(error);
  switch (attr) {
    case zofFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || size_t(value) > launchLimits(currentDevice()).sharedMemPerBlock)
        return record(zofErrorInvalidValue);
      kernel->maxDynamicSharedBytes = value;
      return zofSuccess;
    case zofFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return record(zofErrorInvalidValue);
      kernel->preferredCarveout = value;
      return zofSuccess;
    default:
      return record(zofErrorInvalidValue);
  }
}

zofError_t zofFuncSetSharedMemConfig(const void* func, zofSharedMemConfig config) {
  RegisteredKernel* kernel = nullptr;
  if (zofError_t error = registeredKernel(func, &kernel); error != zofSuccess)
    return record(error);
  switch (config) {
    case zofSharedMemBankSizeDefault:
    case zofSharedMemBankSizeFourByte:
    case zofSharedMemBankSizeEightByte:
      // Banks do not exist on the CPU: the setting is kept and changes no result.
      kernel->sharedMemConfig = config;
      return zofSuccess;
    default:
      return record(zofErrorInvalidValue);
  }
}

}  // extern "C"
