// One host buffer registered once for all devices: every device sees it at the same device
// address and writes its own region; unregistering and registering the same memory again works.
// Exit status 1 when both passes succeeded, 0 otherwise (one line on standard error says why).
#include <cstdio>
#include <cstring>
#include <vector>

#include "zof/zof_runtime.h"

__global__ void MarkRange(int* ptr, int count, int value) {
  const int index = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (index < count) ptr[index] = value;
}

ZOF_REGISTER_KERNELS(MarkRange);

namespace {

const int kElemsPerDevice = 4096;
constexpr int kThreadsPerBlock = 256;

bool Check(zofError_t err, const char* what) {
  if (err == zofSuccess) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, zofGetErrorString(err));
  return false;
}

bool RegisterAccessUnregisterOnce(int* buf, int numDevices) {
  const size_t totalElems = static_cast<size_t>(numDevices) * kElemsPerDevice;
  if (!Check(zofHostRegister(buf, totalElems * sizeof(int), 0), "zofHostRegister")) return false;
  std::vector<void*> devPtrs(numDevices, nullptr);
  for (int dev = 0; dev < numDevices; ++dev) {
    if (!Check(zofSetDevice(dev), "zofSetDevice")) return false;
    if (!Check(zofHostGetDevicePointer(&devPtrs[dev], buf, 0), "zofHostGetDevicePointer"))
      return false;
  }
  for (int dev = 1; dev < numDevices; ++dev) {
    if (devPtrs[dev] != devPtrs[0]) {
      std::fprintf(stderr, "device %d pointer %p differs from device 0 pointer %p\n", dev,
                   devPtrs[dev], devPtrs[0]);
      return false;
    }
  }
  // A region that no device wrote stays -1.
  std::memset(buf, 0xFF, totalElems * sizeof(int));
  for (int dev = 0; dev < numDevices; ++dev) {
    if (!Check(zofSetDevice(dev), "zofSetDevice")) return false;
    int* devRegion =
        static_cast<int*>(devPtrs[dev]) + static_cast<size_t>(dev) * kElemsPerDevice;
    const int blocks = (kElemsPerDevice + kThreadsPerBlock - 1) / kThreadsPerBlock;
    zofLaunchKernelGGL(MarkRange, dim3(blocks), dim3(kThreadsPerBlock), 0, nullptr, devRegion,
                       kElemsPerDevice, dev + 100);
    if (!Check(zofGetLastError(), "kernel launch")) return false;
    if (!Check(zofDeviceSynchronize(), "zofDeviceSynchronize")) return false;
  }
  for (int dev = 0; dev < numDevices; ++dev) {
    for (int i = 0; i < kElemsPerDevice; ++i) {
      const int index = dev * kElemsPerDevice + i;
      if (buf[index] != dev + 100) {
        std::fprintf(stderr, "buf[%d] = %d, expected %d (device %d region)\n", index, buf[index],
                     dev + 100, dev);
        return false;
      }
    }
  }
  return Check(zofHostUnregister(buf), "zofHostUnregister");
}

}  // namespace

int main() {
  int numDevices = 0;
  if (!Check(zofGetDeviceCount(&numDevices), "zofGetDeviceCount")) return 0;
  if (numDevices < 2) {
    std::fprintf(stderr, "need at least 2 visible devices, got %d\n", numDevices);
    return 0;
  }
  std::vector<int> buf(static_cast<size_t>(numDevices) * kElemsPerDevice, 0);
  if (!RegisterAccessUnregisterOnce(buf.data(), numDevices)) return 0;
  // Success is 1, not 0: both passes on the same memory.
  return RegisterAccessUnregisterOnce(buf.data(), numDevices) ? 1 : 0;
}
