// Counts the hardware queues the runtime creates through the compute driver: after
// initialisation and the devices' properties, and again after the first kernel launch. The
// program's own `ioctl` stands in front of the C library's for every caller in the process and
// counts the successful create-queue requests. Prints "init_queues=N used_queues=M".
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <iostream>

#include "zof/zof_runtime.h"

namespace {

constexpr unsigned int kQuonIoctlType = 75;  // 'K'
constexpr unsigned int kQuonIoctlCreateQueue = 2;

std::atomic<int> created_queues{0};

using IoctlFn = int (*)(int, unsigned long, void*);

__global__ void emptyKernel() {}

// Built with ZOF_QUEUE_COUNT_EVERY_REQUEST, the program miscounts on purpose: the driver's own test
// shows that the driver tells such a child from this one.
bool isCreateQueue([[maybe_unused]] unsigned long request) {
#ifdef ZOF_QUEUE_COUNT_EVERY_REQUEST
  return true;
#else
  return (request & 0xFFFF) == ((kQuonIoctlType << 8) + kQuonIoctlCreateQueue);
#endif
}

}  // namespace

ZOF_REGISTER_KERNELS(emptyKernel);

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list list;
  va_start(list, request);
  void* arg = va_arg(list, void*);
  va_end(list);
  static const IoctlFn real = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  const int ret = real(fd, request, arg);
  if (isCreateQueue(request) && ret == 0) created_queues.fetch_add(1);
  return ret;
}

#define CHECK_OR_FAIL(call)                                                              \
  do {                                                                                   \
    if (zofError_t error = (call); error != zofSuccess) {                                \
      std::cerr << #call << " failed: " << zofGetErrorString(error) << std::endl;        \
      return 1;                                                                          \
    }                                                                                    \
  } while (0)

int main() {
  CHECK_OR_FAIL(zofInit(0));
  int devices = 0;
  CHECK_OR_FAIL(zofGetDeviceCount(&devices));
  for (int i = 0; i < devices; ++i) {
    zofDeviceProp_t props;
    CHECK_OR_FAIL(zofGetDeviceProperties(&props, i));
  }
  const int init_queues = created_queues.load();
  CHECK_OR_FAIL(zofSetDevice(0));
  zofLaunchKernelGGL(emptyKernel, dim3(1), dim3(1), 0, nullptr);
  CHECK_OR_FAIL(zofGetLastError());
  CHECK_OR_FAIL(zofDeviceSynchronize());
  std::cout << "init_queues=" << init_queues << " used_queues=" << created_queues.load()
            << std::endl;
  return 0;
}
