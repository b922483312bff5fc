// The extended launch forms: a launch that stamps its start and stop events when its kernel
// starts and ends, and one call launching a kernel on each of several devices.
#include "kernels/kernels.h"

using namespace zof::rt;

extern "C" {

zofError_t zofExtLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                              size_t sharedMemBytes, zofStream_t stream, zofEvent_t startEvent,
                              zofEvent_t stopEvent, int flags) {
  if (flags != 0) return record(zofErrorInvalidValue);
  Stream* target = nullptr;
  if (zofError_t error = resolveStream(stream, &target); error != zofSuccess)
    return record(error);
  EventStamp started;
  EventStamp ended;
  if (zofError_t error = EventStamp::forEvent(startEvent, *target, &started); error != zofSuccess)
    return record(error);
  if (zofError_t error = EventStamp::forEvent(stopEvent, *target, &ended); error != zofSuccess)
    return record(error);
  KernelLaunch launch;
  if (zofError_t error = prepareKernelLaunch(target->device(), func, grid, block,
                                             sharedMemBytes, args, &launch);
      error != zofSuccess)
    return record(error);
  // Stamped on the worker around the kernel itself: waiting behind earlier work of the stream
  // (or of the null stream) is not part of the kernel's time.
  return record(queueLaunch(*target, launch, std::move(started), std::move(ended)));
}

zofError_t zofExtLaunchMultiKernelMultiDevice(zofLaunchParams* launchParamsList, int numDevices,
                                              unsigned int flags) {
  if (launchParamsList == nullptr || numDevices < 1 || flags != 0)
    return record(zofErrorInvalidValue);
  struct Planned {
    Stream* stream = nullptr;
    KernelLaunch launch;
  };
  std::vector<Planned> plan(static_cast<size_t>(numDevices));
  // Every entry is checked before the first kernel is queued.
  for (size_t i = 0; i < plan.size(); ++i) {
    const zofLaunchParams& params = launchParamsList[i];
    if (zofError_t error = resolveStream(params.stream, &plan[i].stream); error != zofSuccess)
      return record(error);
    if (zofError_t error =
            prepareKernelLaunch(plan[i].stream->device(), params.func, params.gridDim,
                                params.blockDim, params.sharedMem, params.args, &plan[i].launch);
        error != zofSuccess)
      return record(error);
  }
  for (const Planned& entry : plan)
    if (zofError_t error = queueLaunch(*entry.stream, entry.launch); error != zofSuccess)
      return record(error);
  return zofSuccess;
}

}  // extern "C"
