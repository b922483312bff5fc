// The extended launch forms: events stamped when the kernel starts and ends, and a launch of one
// kernel per device, each on its own stream, refused whole when any entry is bad.
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel_test_support.h"

using zof::test::ManagedArray;

namespace {

// Spins with short sleeps until the host stores a nonzero value through release; the acquire load
// makes each pass read the flag fresh, so the kernel ends only after Release runs.
__global__ void HoldUntilReleased(int* release) {
  while (__atomic_load_n(release, __ATOMIC_ACQUIRE) == 0) __zof_sleep(50);
}

// Busy-waits for a number of device wall-clock ticks, which gives the kernel a known minimum
// duration for the event timing check.
__global__ void Spin(unsigned long long ticks) {
  const uint64_t start = wall_clock64();
  while (wall_clock64() - start < ticks) __zof_sleep(10);
}

__global__ void Store(int* out, int value) { *out = value; }

}  // namespace

ZOF_REGISTER_KERNELS(HoldUntilReleased, Spin, Store);

namespace {

// The sequentially consistent store sets the flag that every HoldUntilReleased kernel polls,
// letting all of them finish.
void Release(ManagedArray<int>& release) { __atomic_store_n(release.get(), 1, __ATOMIC_SEQ_CST); }

// Releases held kernels however the test ends, before their memory is freed.
struct ReleaseOnExit {
  ManagedArray<int>& release;
  ~ReleaseOnExit() { Release(release); }
};

zofEvent_t NewEvent(unsigned flags = zofEventDefault) {
  zofEvent_t event = nullptr;
  REQUIRE(zofEventCreateWithFlags(&event, flags) == zofSuccess);
  return event;
}

// Starts at -1 so a call that fails without writing gives an impossible value, though the REQUIRE
// already stops the test in that case.
float ElapsedMs(zofEvent_t from, zofEvent_t to) {
  float ms = -1;
  REQUIRE(zofEventElapsedTime(&ms, from, to) == zofSuccess);
  return ms;
}

}  // namespace

TEST_CASE("An extended launch stamps its start event when the kernel starts and its stop event "
          "when it ends") {
  constexpr int kHeldMs = 600;
  constexpr unsigned kSpinMs = 20;
  ManagedArray<int> release(1);
  ReleaseOnExit releaseOnExit{release};
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  zofEvent_t start = NewEvent();
  zofEvent_t stop = NewEvent();
  // The 1ull forces the multiplication into unsigned long long. The test expects at least kSpinMs
  // of elapsed time, so it treats the rate as ticks per millisecond.
  const unsigned long long spinTicks =
      zof::test::CurrentDeviceAttribute(zofDeviceAttributeWallClockRate) * 1ull * kSpinMs;

  // The stream is held by an earlier kernel: the extended launch waits behind it.
  zofLaunchKernelGGL(HoldUntilReleased, dim3(1), dim3(1), 0, stream, release.get());
  // The start and stop events come before the shared-memory size and the kernel argument. The
  // trailing 0 is the flags value that the rejection test changes to 1.
  zofExtLaunchKernelGGL(Spin, dim3(1), dim3(1), 0, stream, start, stop, 0, spinTicks);
  REQUIRE(zofGetLastError() == zofSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
  // After 600 ms behind the held kernel, neither event has been recorded, so the start stamp comes
  // when the kernel starts rather than when it is queued.
  CHECK(zofEventQuery(start) == zofErrorNotReady);
  CHECK(zofEventQuery(stop) == zofErrorNotReady);
  Release(release);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);

  // The kernel's own time: not the wait behind the held kernel, and not less than its spin.
  const float elapsed = ElapsedMs(start, stop);
  CHECK(elapsed >= float(kSpinMs));
  // 600 - 100 gives a 500 ms limit. A start event stamped at queue time would take in at least the
  // 600 ms the host slept, so it would fail this bound.
  CHECK(elapsed < float(kHeldMs) - 100);
  REQUIRE(zofEventDestroy(start) == zofSuccess);
  REQUIRE(zofEventDestroy(stop) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("An extended launch takes null or untimed events and refuses bad arguments before "
          "queueing anything") {
  ManagedArray<int> out(1);
  // A null stream and null start and stop events are all accepted, and the kernel still runs and
  // stores 1.
  zofExtLaunchKernelGGL(Store, dim3(1), dim3(1), 0, nullptr, nullptr, nullptr, 0, out.get(), 1);
  REQUIRE(zofGetLastError() == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(out[0] == 1);

  zofEvent_t untimedStart = NewEvent(zofEventDisableTiming);
  zofEvent_t untimedStop = NewEvent(zofEventDisableTiming);
  zofExtLaunchKernelGGL(Store, dim3(1), dim3(1), 0, nullptr, untimedStart, untimedStop, 0,
                        out.get(), 2);
  REQUIRE(zofGetLastError() == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(out[0] == 2);
  // An untimed event still completes, but elapsed time cannot be measured between two of them.
  CHECK(zofEventQuery(untimedStop) == zofSuccess);
  float ms = 0;
  CHECK(zofEventElapsedTime(&ms, untimedStart, untimedStop) == zofErrorInvalidHandle);

  zofEvent_t destroyed = NewEvent();
  REQUIRE(zofEventDestroy(destroyed) == zofSuccess);
  int* outArg = out.get();
  int value = 3;
  // Each entry points at the storage of one kernel argument, in parameter order: the output
  // pointer, then the value.
  void* args[] = {&outArg, &value};
  const void* store = reinterpret_cast<const void*>(&Store);
  // A destroyed event is refused as the start event and, on the next call, as the stop event.
  CHECK(zofExtLaunchKernel(store, dim3(1), dim3(1), args, 0, nullptr, destroyed, nullptr, 0) ==
        zofErrorInvalidHandle);
  CHECK(zofExtLaunchKernel(store, dim3(1), dim3(1), args, 0, nullptr, nullptr, destroyed, 0) ==
        zofErrorInvalidHandle);
  // Only the trailing flags argument differs from an accepted call. It is 1 instead of 0.
  CHECK(zofExtLaunchKernel(store, dim3(1), dim3(1), args, 0, nullptr, nullptr, nullptr, 1) ==
        zofErrorInvalidValue);
  // The address of an int is not a registered kernel, so the call reports an invalid device
  // function.
  CHECK(zofExtLaunchKernel(&value, dim3(1), dim3(1), args, 0, nullptr, nullptr, nullptr, 0) ==
        zofErrorInvalidDeviceFunction);
  // A 2048-thread block is refused as a launch configuration.
  CHECK(zofExtLaunchKernel(store, dim3(1), dim3(2048), args, 0, nullptr, nullptr, nullptr, 0) ==
        zofErrorInvalidConfiguration);
  // Reads away the error that the rejected calls left, so it does not show up in a later
  // last-error check.
  zofGetLastError();
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // Every rejected call would have stored 3. The value is still 2 from the untimed launch, so none
  // of them was queued.
  CHECK(out[0] == 2);
  REQUIRE(zofEventDestroy(untimedStart) == zofSuccess);
  REQUIRE(zofEventDestroy(untimedStop) == zofSuccess);
}

TEST_CASE("A multi-device launch runs each kernel on its own stream, on that stream's device") {
  int devices = 0;
  REQUIRE(zofGetDeviceCount(&devices) == zofSuccess);
  REQUIRE(devices >= 2);
  ManagedArray<int> release(1);
  ManagedArray<int> out(devices);
  ReleaseOnExit releaseOnExit{release};
  // Every vector is sized once, before any address is taken, so the pointers stored in args and
  // list stay valid and never move through reallocation.
  std::vector<zofStream_t> streams(devices);
  std::vector<int*> outArgs(devices);
  std::vector<int> values(devices);
  std::vector<void*> args(2 * devices);
  std::vector<zofLaunchParams> list(devices);
  for (int i = 0; i < devices; ++i) {
    REQUIRE(zofSetDevice(i) == zofSuccess);
    // Every device's null stream is held: a kernel queued anywhere but on its own non-blocking
    // stream cannot have run when that stream is synchronised.
    zofLaunchKernelGGL(HoldUntilReleased, dim3(1), dim3(1), 0, nullptr, release.get());
    REQUIRE(zofStreamCreateWithFlags(&streams[i], zofStreamNonBlocking) == zofSuccess);
    outArgs[i] = out.get() + i;
    values[i] = 100 + i;
    // Each device uses its own two-slot slice of args: the address of its output pointer, then the
    // address of its value. &args[2 * i] is that slice.
    args[2 * i] = &outArgs[i];
    args[2 * i + 1] = &values[i];
    list[i] = zofLaunchParams{reinterpret_cast<void*>(&Store), dim3(1), dim3(1), &args[2 * i], 0,
                              streams[i]};
  }
  // The launch is made from device 0, while each entry names its own stream and, through it, its
  // own device.
  REQUIRE(zofSetDevice(0) == zofSuccess);
  REQUIRE(zofExtLaunchMultiKernelMultiDevice(list.data(), devices, 0) == zofSuccess);
  for (int i = 0; i < devices; ++i) {
    INFO("device " << i);
    // Each stream is synchronised while the null streams are still held, so a value that arrives
    // here was stored on that entry's own stream.
    REQUIRE(zofStreamSynchronize(streams[i]) == zofSuccess);
    CHECK(out[i] == 100 + i);
  }
  // Releasing must come before the device synchronisations, because each device's null stream
  // still holds a waiting kernel.
  Release(release);
  for (int i = 0; i < devices; ++i) {
    REQUIRE(zofSetDevice(i) == zofSuccess);
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    REQUIRE(zofStreamDestroy(streams[i]) == zofSuccess);
  }
  // The current device is left at 0 for the test cases that follow.
  REQUIRE(zofSetDevice(0) == zofSuccess);
}

TEST_CASE("A multi-device launch with one bad entry queues no kernel at all") {
  int devices = 0;
  REQUIRE(zofGetDeviceCount(&devices) == zofSuccess);
  REQUIRE(devices >= 2);
  ManagedArray<int> out(2);
  int* outArgs[] = {out.get(), out.get() + 1};
  int value = 7;
  void* first[] = {&outArgs[0], &value};
  void* second[] = {&outArgs[1], &value};
  zofStream_t streams[2] = {};
  for (int i = 0; i < 2; ++i) {
    REQUIRE(zofSetDevice(i) == zofSuccess);
    REQUIRE(zofStreamCreate(&streams[i]) == zofSuccess);
  }
  REQUIRE(zofSetDevice(0) == zofSuccess);
  auto store = reinterpret_cast<void*>(&Store);
  const zofLaunchParams good = {store, dim3(1), dim3(1), first, 0, streams[0]};
  // Each case pairs the valid first entry with a second entry that has exactly one bad field, and
  // gives the error it must produce.
  struct Case {
    zofLaunchParams second;
    zofError_t expected;
  };
  const std::vector<Case> cases = {
      {{&value, dim3(1), dim3(1), second, 0, streams[1]}, zofErrorInvalidDeviceFunction},
      {{store, dim3(1), dim3(2048), second, 0, streams[1]}, zofErrorInvalidConfiguration},
      {{store, dim3(1), dim3(1), nullptr, 0, streams[1]}, zofErrorInvalidValue},
      {{store, dim3(1), dim3(1), second, 0, reinterpret_cast<zofStream_t>(&value)},
       zofErrorInvalidHandle},
  };
  for (const Case& entry : cases) {
    zofLaunchParams list[] = {good, entry.second};
    // The first entry is valid on its own, so the whole list must be checked before any kernel is
    // queued.
    CHECK(zofExtLaunchMultiKernelMultiDevice(list, 2, 0) == entry.expected);
  }
  zofLaunchParams list[] = {good, good};
  // These calls test a null list, a zero count and a nonzero flags argument, each with otherwise
  // valid entries.
  CHECK(zofExtLaunchMultiKernelMultiDevice(nullptr, 2, 0) == zofErrorInvalidValue);
  CHECK(zofExtLaunchMultiKernelMultiDevice(list, 0, 0) == zofErrorInvalidValue);
  CHECK(zofExtLaunchMultiKernelMultiDevice(list, 2, 1) == zofErrorInvalidValue);
  zofGetLastError();
  for (int i = 0; i < 2; ++i) {
    // Synchronising both streams first means that any kernel queued by a rejected call has already
    // run before the outputs are read.
    REQUIRE(zofStreamSynchronize(streams[i]) == zofSuccess);
    REQUIRE(zofStreamDestroy(streams[i]) == zofSuccess);
  }
  // The good entry would have stored 7 in the first slot. The check relies on both slots starting
  // at 0, so finding 0 in both shows that no entry ever ran.
  CHECK((out[0] == 0 && out[1] == 0));
}
