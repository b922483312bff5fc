// Error texts, the per-thread last error and the process-wide extended (execution) error.
#include "runtime.h"

namespace zof::rt {

namespace {
// Per-thread sticky error: only failures overwrite it, so it keeps this thread's most recent
// failure until zofGetLastError reads and clears it.
thread_local zofError_t lastError = zofSuccess;
// Atomic and process-wide because raiseExecutionError is called from whichever thread ran the
// faulting work, such as a stream worker running a graph's kernel node.
std::atomic<zofError_t> lastExecutionError{zofSuccess};
}  // namespace

// Returns its argument unchanged so callers can write `return record(error)`; a success never
// erases an earlier failure.
zofError_t record(zofError_t error) {
  if (error != zofSuccess) lastError = error;
  return error;
}

// Overwrites any earlier execution error, so only the latest one is kept.
void raiseExecutionError(zofError_t error) { lastExecutionError.store(error); }

}  // namespace zof::rt

extern "C" {

const char* zofGetErrorString(zofError_t error) {
  switch (error) {
    case zofSuccess: return "no error";
    case zofErrorInvalidValue: return "invalid argument";
    case zofErrorOutOfMemory: return "out of memory";
    case zofErrorNotInitialized: return "runtime not initialized";
    case zofErrorInvalidConfiguration: return "invalid launch configuration";
    case zofErrorInvalidDevicePointer: return "invalid device pointer";
    case zofErrorInvalidMemcpyDirection: return "invalid copy direction";
    case zofErrorInvalidDeviceFunction: return "invalid device function";
    case zofErrorNoDevice: return "no device is available";
    case zofErrorInvalidDevice: return "invalid device ordinal";
    case zofErrorInvalidImage: return "device code image is invalid";
    case zofErrorNoBinaryForProcessor: return "no device code for this processor";
    case zofErrorFileNotFound: return "file not found";
    case zofErrorInvalidHandle: return "invalid resource handle";
    case zofErrorNotFound: return "named symbol not found";
    case zofErrorNotReady: return "device not ready";
    case zofErrorIllegalAddress: return "a kernel accessed memory outside what it may reach";
    case zofErrorLaunchOutOfResources: return "too many resources requested for launch";
    case zofErrorPeerAccessAlreadyEnabled: return "peer access is already enabled";
    case zofErrorHostMemoryAlreadyRegistered: return "host memory is already registered";
    case zofErrorHostMemoryNotRegistered: return "host memory is not registered";
    case zofErrorIllegalInstruction: return "a kernel executed an illegal instruction";
    case zofErrorLaunchFailure: return "kernel launch failure";
    case zofErrorNotSupported: return "operation not supported";
    case zofErrorGraphCycle: return "the graph has a cycle";
    case zofErrorGraphExecUpdateFailure: return "the executable graph update was refused";
    case zofErrorRuntimeForked:
      return "the runtime was initialized before this process was forked: it cannot be used here";
    case zofErrorUnknown: return "unknown error";
  }
  // Reached for any value that is not one of the listed enumerators, such as an integer cast to
  // zofError_t.
  return "unrecognized error code";
}

// Read-and-reset: a second call right after the first returns zofSuccess unless a new failure was
// recorded in between.
zofError_t zofGetLastError(void) {
  zofError_t error = zof::rt::lastError;
  zof::rt::lastError = zofSuccess;
  return error;
}

// exchange reads and clears in one atomic step, so two threads calling at once cannot both receive
// the same error.
zofError_t zofExtGetLastError(void) { return zof::rt::lastExecutionError.exchange(zofSuccess); }

}  // extern "C"
