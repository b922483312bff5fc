// The platform's stand-in for the GPU compute driver: a descriptor of its own that answers the
// driver's version query and create-queue request, reached through the process's `ioctl` like a
// real driver.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

namespace zof::rt {

struct GetVersionArgs {
  uint32_t major;  // out
  uint32_t minor;  // out
};

// Type 'K', number 1: the low 16 bits are 0x4b01.
inline constexpr unsigned long kGetVersionRequest = _IOR('K', 0x01, GetVersionArgs);
// The stand-in's interface version; a runtime works with any driver of the same major version.
inline constexpr uint32_t kDriverMajorVersion = 1;
inline constexpr uint32_t kDriverMinorVersion = 0;

struct CreateQueueArgs {
  uint32_t deviceId;  // in
  uint32_t queueId;   // out: numbered per device from 0
};

// Type 'K', number 2: the low 16 bits are 0x4b02.
inline constexpr unsigned long kCreateQueueRequest = _IOWR('K', 0x02, CreateQueueArgs);

// The stand-in's descriptor, opened on first use; -1 when it could not be opened.
int computeDriverDescriptor();

}  // namespace zof::rt
