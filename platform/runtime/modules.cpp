// Modules. Loading code objects is not part of the platform yet, so no handle is ever live and
// every unload is refused as an invalid handle.
#include "runtime.h"

extern "C" zofError_t zofModuleUnload(zofModule_t) {
  return zof::rt::record(zofErrorInvalidHandle);
}
