// Device handles and contexts: a context makes its device current for the creating thread.
#include <catch2/catch_test_macros.hpp>
#include <thread>

#include "zof/zof_runtime.h"

TEST_CASE("Creating a context selects its device for the calling thread only") {
  zofDevice_t device = -1;
  // Ordinal 1 is asked for, so the test needs at least two devices, and the handle it returns
  // equals the ordinal.
  REQUIRE(zofDeviceGet(&device, 1) == zofSuccess);
  CHECK(device == 1);
  // Device 0 is selected first, so reading 1 afterwards can only come from the context.
  REQUIRE(zofSetDevice(0) == zofSuccess);
  zofCtx_t context = nullptr;
  REQUIRE(zofCtxCreate(&context, 0, device) == zofSuccess);
  int current = -1;
  REQUIRE(zofGetDevice(&current) == zofSuccess);
  CHECK(current == 1);
  // A new thread does not see the context's device and reports 0.
  std::thread([] {
    int other = -1;
    REQUIRE(zofGetDevice(&other) == zofSuccess);
    CHECK(other == 0);
  }).join();
  REQUIRE(zofCtxDestroy(context) == zofSuccess);
  // A context that was already destroyed is refused as an invalid handle.
  CHECK(zofCtxDestroy(context) == zofErrorInvalidHandle);
  // Device 0 is selected again for the cases that follow.
  REQUIRE(zofSetDevice(0) == zofSuccess);
}

TEST_CASE("Device and context calls refuse bad arguments") {
  int count = 0;
  REQUIRE(zofGetDeviceCount(&count) == zofSuccess);
  zofDevice_t device = -1;
  zofCtx_t context = nullptr;
  // count is one past the last valid ordinal, and -1 lies below the first.
  CHECK(zofDeviceGet(&device, count) == zofErrorInvalidDevice);
  CHECK(zofDeviceGet(&device, -1) == zofErrorInvalidDevice);
  CHECK(zofDeviceGet(nullptr, 0) == zofErrorInvalidValue);
  CHECK(zofCtxCreate(nullptr, 0, 0) == zofErrorInvalidValue);
  // Flags of 4 are refused.
  CHECK(zofCtxCreate(&context, 4, 0) == zofErrorInvalidValue);
  CHECK(zofCtxCreate(&context, 0, count) == zofErrorInvalidDevice);
  // context stays null after each refused create.
  CHECK(context == nullptr);
  CHECK(zofCtxDestroy(nullptr) == zofErrorInvalidHandle);
  CHECK(zofCtxDestroy(reinterpret_cast<zofCtx_t>(&device)) == zofErrorInvalidHandle);
  // The last error holds the code of the most recent failed call.
  CHECK(zofGetLastError() == zofErrorInvalidHandle);
}
