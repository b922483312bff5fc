// The core runtime's system query. The CPU platform answers whether the zof runtime was
// initialised in this process; nothing else of the core runtime exists here.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zcore_status_t {
  ZCORE_STATUS_SUCCESS = 0x0,
  ZCORE_STATUS_ERROR_INVALID_ARGUMENT = 0x1001,
  ZCORE_STATUS_ERROR_NOT_INITIALIZED = 0x100B,
} zcore_status_t;

typedef enum zcore_system_info_t {
  ZCORE_SYSTEM_INFO_VERSION_MAJOR = 0,  // uint16_t
  ZCORE_SYSTEM_INFO_VERSION_MINOR = 1,  // uint16_t
} zcore_system_info_t;

__attribute__((visibility("default"))) zcore_status_t zcore_system_get_info(zcore_system_info_t attribute, void* value);

#ifdef __cplusplus
}
#endif
