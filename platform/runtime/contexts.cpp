// Contexts: a context belongs to one device; creating one makes its device current for the
// calling thread (the thread keeps it after the context is destroyed). Device handles are the
// devices' ordinals.
#include "runtime.h"

namespace zof::rt {

struct Context {
  int device = 0;
};

namespace {

LiveSet<Context>& liveContexts() {
  static LiveSet<Context> contexts;
  return contexts;
}

}  // namespace

}  // namespace zof::rt

using namespace zof::rt;

extern "C" {

zofError_t zofDeviceGet(zofDevice_t* device, int ordinal) {
  if (device == nullptr) return record(zofErrorInvalidValue);
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  if (zof::rt::device(ordinal) == nullptr) return record(zofErrorInvalidDevice);
  *device = ordinal;
  return zofSuccess;
}

zofError_t zofCtxCreate(zofCtx_t* ctx, unsigned int flags, zofDevice_t device) {
  if (ctx == nullptr || flags != 0) return record(zofErrorInvalidValue);
  if (zofError_t error = zofSetDevice(device); error != zofSuccess) return error;
  auto* created = new Context{device};
  liveContexts().add(created);
  *ctx = reinterpret_cast<zofCtx_t>(created);
  return zofSuccess;
}

zofError_t zofCtxDestroy(zofCtx_t ctx) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  auto* target = reinterpret_cast<Context*>(ctx);
  if (ctx == nullptr || !liveContexts().remove(target)) return record(zofErrorInvalidHandle);
  delete target;
  return zofSuccess;
}

}  // extern "C"
