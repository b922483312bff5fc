// The core runtime's system query: the CPU platform reports whether zof was initialised.
#include "zcore/zcore.h"

#include "runtime.h"

extern "C" zcore_status_t zcore_system_get_info(
    zcore_system_info_t attribute, void* value) {
  if (!zof::rt::initialized()) return ZCORE_STATUS_ERROR_NOT_INITIALIZED;
  if (value == nullptr) return ZCORE_STATUS_ERROR_INVALID_ARGUMENT;
  switch (attribute) {
    case ZCORE_SYSTEM_INFO_VERSION_MAJOR: *static_cast<uint16_t*>(value) = 1; return ZCORE_STATUS_SUCCESS;
    case ZCORE_SYSTEM_INFO_VERSION_MINOR: *static_cast<uint16_t*>(value) = 0; return ZCORE_STATUS_SUCCESS;
  }
  return ZCORE_STATUS_ERROR_INVALID_ARGUMENT;
}
