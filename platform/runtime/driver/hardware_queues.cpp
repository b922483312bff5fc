// Hardware queues: a device asks the compute driver for its queues when its execution resources
// start; the first start opens the driver and asks its version, as a runtime does with a real one.
// The requests go through the process's `ioctl`, so a program can observe or interpose them.
#include <cstdio>
#include <cstring>

#include "driver/compute_driver.h"
#include "runtime.h"

namespace zof::rt {
namespace {

// Work still runs on the CPU without the driver; a refusal is worth knowing, not fatal.
int openedComputeDriver() {
  static const int driver = [] {
    const int descriptor = computeDriverDescriptor();
    GetVersionArgs version{0, 0};
    if (ioctl(descriptor, kGetVersionRequest, &version) != 0)
      std::fprintf(stderr, "zof: the compute driver refused its version query: %s\n",
                   std::strerror(errno));
    else if (version.major != kDriverMajorVersion)
      std::fprintf(stderr, "zof: the compute driver has version %u.%u, this runtime needs %u.x\n",
                   version.major, version.minor, kDriverMajorVersion);
    return descriptor;
  }();
  return driver;
}

}  // namespace

void createHardwareQueues(const Device& device) {
  const int driver = openedComputeDriver();
  for (int queue = 0; queue < kHardwareQueuesPerDevice; ++queue) {
    CreateQueueArgs args{static_cast<uint32_t>(device.ordinal()), 0};
    if (ioctl(driver, kCreateQueueRequest, &args) != 0)
      std::fprintf(stderr, "zof: device %d: the compute driver refused hardware queue %d: %s\n",
                   device.ordinal(), queue, std::strerror(errno));
  }
}

}  // namespace zof::rt
