// Hardware queues: a device asks the compute driver for its queues when its execution resources
// start. The request goes through the process's `ioctl`, so a program can observe or interpose it.
#include <cstdio>
#include <cstring>

#include "driver/compute_driver.h"
#include "runtime.h"

namespace zof::rt {

void createHardwareQueues(const Device& device) {
  const int driver = computeDriverDescriptor();
  for (int queue = 0; queue < kHardwareQueuesPerDevice; ++queue) {
    CreateQueueArgs args{static_cast<uint32_t>(device.ordinal()), 0};
    // Work still runs on the CPU without the queue; the refusal is worth knowing, not fatal.
    if (ioctl(driver, kCreateQueueRequest, &args) != 0)
      std::fprintf(stderr, "zof: device %d: the compute driver refused hardware queue %d: %s\n",
                   device.ordinal(), queue, std::strerror(errno));
  }
}

}  // namespace zof::rt
