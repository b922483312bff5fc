// Kernel execution under other ZOF_* settings, each in a child process that initialises the
// runtime with them: device-code loading (at initialisation or deferred), devices without code
// for their processor, the wall-clock rate, and process exit with work still queued.
#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"
#include "zcore/zcore.h"
// This program's device code is built for vesk411 only, so a vesk106 device has none.
#define ZOF_OFFLOAD_PROCESSORS "vesk411"
#include "zof/zof_runtime.h"

using zof::test::Environment;
using zof::test::Expectations;
using zof::test::RunInChild;
using zof::test::ThreadsOfThisProcess;

namespace {

__global__ void Increment(int* value) { atomicAdd(value, 1); }

// Device clock ticks over about 100 ms of host time.
__global__ void MeasureClock(unsigned long long* ticks, long long* hostNanoseconds) {
  const auto hostStart = std::chrono::steady_clock::now();
  const unsigned long long start = wall_clock64();
  while (std::chrono::steady_clock::now() - hostStart < std::chrono::milliseconds(100))
    __zof_sleep(100);
  *ticks = wall_clock64() - start;
  *hostNanoseconds = (std::chrono::steady_clock::now() - hostStart).count();
}

__global__ void Pause(unsigned long long ticks) {
  const unsigned long long start = wall_clock64();
  while (wall_clock64() - start < ticks) __zof_sleep(100);
}

}  // namespace

ZOF_REGISTER_KERNELS(Increment, MeasureClock, Pause);

namespace {

int threadsBeforeRuntime = 0;

// Registered before the runtime initialises, so it runs after the runtime's own shutdown.
void ExpectNoRuntimeThreadLeft() {
  if (ThreadsOfThisProcess() != threadsBeforeRuntime) std::_Exit(4);
}

bool RuntimeInitialized() {
  uint16_t major = 0;
  return zcore_system_get_info(ZCORE_SYSTEM_INFO_VERSION_MAJOR, &major) == ZCORE_STATUS_SUCCESS;
}

}  // namespace

TEST_CASE("Device code binds at initialisation or at first launch, where the processor has code") {
  const std::string deferred = GENERATE("0", "1");
  CAPTURE(deferred);
  const Environment environment = {{"ZOF_CPU_DEVICES", "vesk411,vesk106:retry+"},
                                   {"ZOF_ENABLE_DEFERRED_LOADING", deferred}};
  CHECK(RunInChild(environment, [] {
          Expectations expect;
          expect(!RuntimeInitialized());  // registration at start-up only recorded
          int* value = nullptr;
          expect(zofMallocManaged(&value, sizeof(int)) == zofSuccess);
          *value = 0;
          zofLaunchKernelGGL(Increment, dim3(2), dim3(8), 0, nullptr, value);
          expect(zofGetLastError() == zofSuccess);
          expect(zofDeviceSynchronize() == zofSuccess);
          expect(*value == 16);

          expect(zofSetDevice(1) == zofSuccess);
          zofLaunchKernelGGL(Increment, dim3(1), dim3(1), 0, nullptr, value);
          expect(zofGetLastError() == zofErrorNoBinaryForProcessor);
          zofFuncAttributes attributes{};
          expect(zofFuncGetAttributes(&attributes, reinterpret_cast<const void*>(Increment)) ==
                 zofErrorNoBinaryForProcessor);
          expect(zofDeviceSynchronize() == zofSuccess);
          expect(*value == 16);
          return expect.status();
        }) == 0);
}

TEST_CASE("wall_clock64() runs at the configured rate") {
  const auto [setting, rateKhz] = GENERATE(table<std::string, int>({
      {"", 100000},  // the default
      {"25000", 25000},
      {"1000000", 1000000},
  }));
  CAPTURE(setting);
  Environment environment;
  if (!setting.empty()) environment.emplace_back("ZOF_CPU_WALL_CLOCK_KHZ", setting);
  const int expected = rateKhz;
  CHECK(RunInChild(environment, [expected] {
          Expectations expect;
          int reported = 0;
          expect(zofDeviceGetAttribute(&reported, zofDeviceAttributeWallClockRate, 0) ==
                 zofSuccess);
          expect(reported == expected);
          unsigned long long* ticks = nullptr;
          long long* nanoseconds = nullptr;
          expect(zofMallocManaged(&ticks, sizeof *ticks) == zofSuccess);
          expect(zofMallocManaged(&nanoseconds, sizeof *nanoseconds) == zofSuccess);
          zofLaunchKernelGGL(MeasureClock, dim3(1), dim3(1), 0, nullptr, ticks, nanoseconds);
          expect(zofDeviceSynchronize() == zofSuccess);
          const double measuredKhz = double(*ticks) * 1e6 / double(*nanoseconds);
          expect(measuredKhz > 0.9 * expected && measuredKhz < 1.1 * expected);
          return expect.status();
        }) == 0);
}

TEST_CASE("A process exits cleanly with kernels still queued and running") {
  std::fflush(nullptr);  // the child's exit flushes what it inherited
  CHECK(RunInChild({}, [] {
          std::thread([] {}).join();  // a sanitizer starts its helper thread with the first one
          threadsBeforeRuntime = ThreadsOfThisProcess();
          std::atexit(ExpectNoRuntimeThreadLeft);
          zofStream_t streams[2] = {};
          int* value = nullptr;
          int rate = 0;
          if (zofMallocManaged(&value, sizeof(int)) != zofSuccess ||
              zofDeviceGetAttribute(&rate, zofDeviceAttributeWallClockRate, 0) != zofSuccess)
            return 1;
          for (zofStream_t& stream : streams) {
            if (zofStreamCreate(&stream) != zofSuccess) return 2;
            zofLaunchKernelGGL(Pause, dim3(4), dim3(1), 0, stream, 200ull * rate);
            for (int i = 0; i < 50; ++i)
              zofLaunchKernelGGL(Increment, dim3(64), dim3(64), 0, stream, value);
          }
          for (int i = 0; i < 50; ++i)
            zofLaunchKernelGGL(Increment, dim3(64), dim3(64), 0, nullptr, value);
          if (zofGetLastError() != zofSuccess) return 3;
          std::exit(0);  // through the runtime's shutdown, which stops every thread it started
        }) == 0);
}
