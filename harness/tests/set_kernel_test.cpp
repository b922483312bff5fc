// The harness kernel Set: registered at start-up, one element per thread, nothing else.
#include <vector>

#include "utils.h"
#include "zof_test_common.h"

TEST_CASE("SetKernel_WritesOneElementPerThread") {
  constexpr int kGuard = 2;
  constexpr int kThreads = 2 * 64;
  constexpr int kUntouched = -5;
  // kGuard untouched elements sit on each side of the kThreads that the kernel may write, so a
  // write outside the range shows up.
  std::vector<int> host(kGuard + kThreads + kGuard, kUntouched);
  const size_t bytes = host.size() * sizeof(int);
  int* device = nullptr;
  ZOF_CHECK(zofMalloc(&device, bytes));
  ZOF_CHECK(zofMemcpy(device, host.data(), bytes, zofMemcpyHostToDevice));

  // Two blocks of 64 threads give 128 threads, writing elements 2 to 129; elements 0, 1, 130 and
  // 131 must keep -5.
  zofLaunchKernelGGL(Set, dim3(2), dim3(64), 0, nullptr, device + kGuard, 42);
  // This catches a launch error before the synchronisation.
  ZOF_CHECK(zofGetLastError());
  ZOF_CHECK(zofDeviceSynchronize());
  ZOF_CHECK(zofMemcpy(host.data(), device, bytes, zofMemcpyDeviceToHost));
  ZOF_CHECK(zofFree(device));

  for (size_t i = 0; i < host.size(); ++i) {
    const bool written = i >= kGuard && i < kGuard + kThreads;
    INFO("element " << i);
    CHECK(host[i] == (written ? 42 : kUntouched));
  }
}
