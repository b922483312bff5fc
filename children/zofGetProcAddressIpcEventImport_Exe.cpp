// Imports another process's event from its handle text through an entry point looked up by name,
// records it behind a small stream of work and waits on it, then checks the work's result.
// Exit status 0 on success, 1 on any failure (one line on standard output says which).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zof/zof_runtime.h"
#include "zofIpcHandleHex.h"

namespace {

__global__ void addOneKernel(int* a, int n) {
  const int stride = static_cast<int>(gridDim.x * blockDim.x);
  for (int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x); i < n; i += stride)
    a[i] += 1;
}

constexpr int kCount = 40;
constexpr size_t Nbytes = kCount * sizeof(int);

bool succeeded(zofError_t code, const char* call) {
  if (code == zofSuccess) return true;
  std::cout << "child: " << call << " failed with " << zofGetErrorString(code) << " ("
            << static_cast<int>(code) << ")" << std::endl;
  return false;
}

}  // namespace

// Ends main with status 1 when the call fails.
#define CHECK_OR_FAIL(call)                  \
  do {                                       \
    if (!succeeded((call), #call)) return 1; \
  } while (0)

ZOF_REGISTER_KERNELS(addOneKernel);

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cout << "child: usage: " << argv[0] << " <handle-hex> [device-id]" << std::endl;
    return 1;
  }
  const std::string handleHex = argv[1];
  if (handleHex.size() != 2 * sizeof(zofIpcEventHandle_st)) {
    std::cout << "child: malformed IPC handle argument" << std::endl;
    return 1;
  }
  const zofIpcEventHandle_t handle = hexToIpcHandle<zofIpcEventHandle_st>(handleHex);
  if (argc == 3) CHECK_OR_FAIL(zofSetDevice(std::atoi(argv[2])));

  int zofVersion = 0;
  CHECK_OR_FAIL(zofRuntimeGetVersion(&zofVersion));
  void* openAddress = nullptr;
  CHECK_OR_FAIL(zofGetProcAddress("zofIpcOpenEventHandle", &openAddress, zofVersion, 0, nullptr));
  if (openAddress == nullptr) {
    std::cout << "child: zofGetProcAddress resolved a null pointer" << std::endl;
    return 1;
  }
  auto dynIpcOpenEventHandle =
      reinterpret_cast<zofError_t (*)(zofEvent_t*, zofIpcEventHandle_t)>(openAddress);
  zofEvent_t event = nullptr;
  CHECK_OR_FAIL(dynIpcOpenEventHandle(&event, handle));
  if (event == nullptr) {
    std::cout << "child: zofIpcOpenEventHandle returned a null pointer" << std::endl;
    return 1;
  }

  zofStream_t stream = nullptr;
  CHECK_OR_FAIL(zofStreamCreate(&stream));
  std::vector<int> hostMem(kCount, 10);
  int* devMem = nullptr;
  CHECK_OR_FAIL(zofMalloc(&devMem, Nbytes));
  CHECK_OR_FAIL(zofMemcpyAsync(devMem, hostMem.data(), Nbytes, zofMemcpyHostToDevice, stream));
  zofLaunchKernelGGL(addOneKernel, dim3(1), dim3(1), 0, stream, devMem, kCount);
  CHECK_OR_FAIL(zofGetLastError());
  CHECK_OR_FAIL(zofMemcpyAsync(hostMem.data(), devMem, Nbytes, zofMemcpyDeviceToHost, stream));
  // The imported event stands behind the copy back; waiting on it is the only wait.
  CHECK_OR_FAIL(zofEventRecord(event, stream));
  CHECK_OR_FAIL(zofEventSynchronize(event));
  for (int i = 0; i < kCount; ++i) {
    if (hostMem[i] != 11) {
      std::cout << "child: expected 11 at index " << i << ", got " << hostMem[i] << std::endl;
      return 1;
    }
  }
  CHECK_OR_FAIL(zofFree(devMem));
  CHECK_OR_FAIL(zofStreamDestroy(stream));
  CHECK_OR_FAIL(zofEventDestroy(event));
  return 0;
}
