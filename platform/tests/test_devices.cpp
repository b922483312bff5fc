// Device configuration, visible-device filtering, properties and attributes, the core runtime
// query and the error table. Each case runs in a child with its own settings.
#include <catch2/catch_test_macros.hpp>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <string>
#include <utility>

#include "child_process.h"
#include "zcore/zcore.h"
#include "zof/zof_runtime.h"

using zof::test::RunInChild;

namespace {

// Exit status 0 when the device count and the processors of all devices match `expected`
// (a comma list), 1 otherwise.
int ProcessorsAre(const std::string& expected) {
  // A failed count is accepted only when no device is expected. The count then stays 0, so `seen`
  // stays empty and matches the empty `expected` of the "junk", "x" and empty-list cases.
  int count = 0;
  if (zofGetDeviceCount(&count) != zofSuccess && !expected.empty()) return 1;
  std::string seen;
  for (int i = 0; i < count; ++i) {
    zofDeviceProp_t prop;
    if (zofGetDeviceProperties(&prop, i) != zofSuccess) return 1;
    // Names are joined with a comma before every one but the first, so two default devices give
    // "vesk411,vesk411". At most 256 characters of a name are read, so a name without a terminator
    // cannot run past that bound.
    seen += (i ? "," : "") + std::string(prop.tarvArchName, strnlen(prop.tarvArchName, 256));
  }
  return seen == expected ? 0 : 1;
}

}  // namespace

TEST_CASE("ZOF_CPU_DEVICES configures devices and ZOF_VISIBLE_DEVICES filters and renumbers") {
  // One configuration to try: the device list, the visible list, and the comma list of processors
  // the child must then report.
  struct Case {
    const char* devices;
    const char* visible;  // null: unset
    const char* expected;
  };
  // The expected lists trace the rules. "2,0" gives the third device and then the first,
  // renumbered as 0 and 1. "1,7,0" and "1,1,0" keep only device 1, because the list ends at the
  // out-of-range 7 or the repeated 1. A visible list of "x" or an empty one leaves no device at
  // all.
  const Case cases[] = {
      {nullptr, nullptr, "vesk411,vesk411"},
      {"vesk101,vesk113:ecc+,vesk411", nullptr, "vesk101,vesk113:ecc+,vesk411"},
      // Refused entries, empty ones included, are skipped.
      {"vesk411,,vesk999:retry+,vesk106", nullptr, "vesk411,vesk106"},
      {"vesk411:,vesk106:retry+:retry-,vesk113:BAD,vesk101:ecc+", nullptr, "vesk101:ecc+"},
      {",vesk411,", nullptr, "vesk411"},
      {"junk", nullptr, ""},
      {"vesk101,vesk113,vesk411", "2,0", "vesk411,vesk101"},
      {"vesk101,vesk113,vesk411", "1,7,0", "vesk113"},
      {"vesk101,vesk113,vesk411", "1,1,0", "vesk113"},
      {"vesk101,vesk113", "x", ""},
      {"vesk101,vesk113", "", ""},
  };
  for (const Case& c : cases) {
    // Null settings are shown as placeholders so that a null pointer is never streamed into the
    // capture.
    CAPTURE(c.devices ? c.devices : "(default)", c.visible ? c.visible : "(unset)");
    zof::test::Environment env;
    // A null setting is left out of the child's environment rather than set empty: an empty
    // ZOF_VISIBLE_DEVICES is its own case, one that hides every device.
    if (c.devices) env.emplace_back("ZOF_CPU_DEVICES", c.devices);
    if (c.visible) env.emplace_back("ZOF_VISIBLE_DEVICES", c.visible);
    // The nonzero status of the first failing case fails only that case's check, and the loop goes
    // on with the rest.
    CHECK(RunInChild(env, [&] { return ProcessorsAre(c.expected); }) == 0);
  }
}

TEST_CASE("Without a visible device, calls fail with zofErrorNoDevice") {
  // An empty visible list hides every device, as in the last row of the table above.
  int status = RunInChild({{"ZOF_VISIBLE_DEVICES", ""}}, [] {
    // The count starts at -1, so the check proves the failing call still wrote 0.
    int count = -1;
    void* p = nullptr;
    // The calls are chained with &&, so each one runs only if the one before it met its
    // expectation. The last error must then be the failure of zofMalloc.
    bool ok = zofGetDeviceCount(&count) == zofErrorNoDevice && count == 0 &&
              zofMalloc(&p, 4) == zofErrorNoDevice && zofGetLastError() == zofErrorNoDevice;
    return ok ? 0 : 1;
  });
  CHECK(status == 0);
}

TEST_CASE("Attributes come from the configuration and the current device is per thread") {
  int status = RunInChild(
      {{"ZOF_CPU_WALL_CLOCK_KHZ", "25000"}, {"ZOF_CPU_MANAGED_MEMORY", "0"},
       {"ZOF_CPU_COMPUTE_UNITS", "3"}},
      [] {
        // Each failing step returns its own status, so the status of the child tells which step
        // went wrong.
        int rate = 0, managed = -1, threads = 0, units = 0;
        // The clock rate is read from device 1 and managed memory from device 0, so the settings
        // must apply to both devices.
        if (zofDeviceGetAttribute(&rate, zofDeviceAttributeWallClockRate, 1) != zofSuccess) return 1;
        if (zofDeviceGetAttribute(&managed, zofDeviceAttributeManagedMemory, 0) != zofSuccess) return 2;
        // No setting above names threads per block; the check pins the value at 1024.
        if (zofDeviceGetAttribute(&threads, zofDeviceAttributeMaxThreadsPerBlock, 0) != zofSuccess) return 3;
        if (zofDeviceGetAttribute(&units, zofDeviceAttributeMultiprocessorCount, 1) != zofSuccess) return 3;
        if (rate != 25000 || managed != 0 || threads != 1024 || units != 3) return 4;
        void* p = nullptr;
        // With ZOF_CPU_MANAGED_MEMORY at 0, a managed allocation is refused rather than served
        // from ordinary memory.
        if (zofMallocManaged(&p, 16) != zofErrorNotSupported) return 5;
        // Device 1 becomes current only on this thread. The new thread must still see device 0.
        if (zofSetDevice(1) != zofSuccess) return 6;
        int mine = -1, other = -1;
        zofGetDevice(&mine);
        // The join comes before `other` is read, so the read sees the thread's write.
        std::thread([&] { zofGetDevice(&other); }).join();
        return mine == 1 && other == 0 ? 0 : 7;
      });
  CHECK(status == 0);
}

TEST_CASE("Every attribute reports the property it names") {
  int status = RunInChild({}, [] {
    zofDeviceProp_t prop;
    // Every attribute below is read from device 1 and compared with the properties of that same
    // device.
    if (zofGetDeviceProperties(&prop, 1) != zofSuccess) return 1;
    // sharedMemPerBlock is cast to int because each attribute is reported as an int.
    const std::pair<zofDeviceAttribute_t, int> expected[] = {
        {zofDeviceAttributeMaxThreadsPerBlock, prop.maxThreadsPerBlock},
        {zofDeviceAttributeMaxBlockDimX, prop.maxThreadsDim[0]},
        {zofDeviceAttributeMaxBlockDimY, prop.maxThreadsDim[1]},
        {zofDeviceAttributeMaxBlockDimZ, prop.maxThreadsDim[2]},
        {zofDeviceAttributeMaxGridDimX, prop.maxGridSize[0]},
        {zofDeviceAttributeMaxGridDimY, prop.maxGridSize[1]},
        {zofDeviceAttributeMaxGridDimZ, prop.maxGridSize[2]},
        {zofDeviceAttributeMaxSharedMemoryPerBlock, int(prop.sharedMemPerBlock)},
        {zofDeviceAttributeWarpSize, prop.warpSize},
        {zofDeviceAttributeClockRate, prop.clockRate},
        {zofDeviceAttributeMultiprocessorCount, prop.multiProcessorCount},
        {zofDeviceAttributeManagedMemory, prop.managedMemory},
        {zofDeviceAttributeConcurrentKernels, prop.concurrentKernels},
        {zofDeviceAttributeWallClockRate, prop.wallClockRate},
    };
    int wrong = 0;
    // The loop does not stop at the first mismatch, so every wrong attribute is printed. If the
    // call itself fails, `reported` stays -1.
    for (const auto& [attribute, value] : expected) {
      int reported = -1;
      if (zofDeviceGetAttribute(&reported, attribute, 1) != zofSuccess || reported != value) {
        std::fprintf(stderr, "attribute %d: %d, property: %d\n", int(attribute), reported, value);
        ++wrong;
      }
    }
    return wrong == 0 ? 0 : 1;
  });
  CHECK(status == 0);
}

TEST_CASE("A device reset frees only the current device's allocations, streams and events") {
  int status = RunInChild({}, [] {
    // What one device owns: an allocation, an event and a stream, each made while that device is
    // current.
    struct Held {
      void* memory = nullptr;
      zofEvent_t event = nullptr;
      zofStream_t stream = nullptr;
    };
    // make selects `device` before creating anything, so all three objects belong to it. The first
    // failure stops the chain.
    const auto make = [](int device, Held& held) {
      return zofSetDevice(device) == zofSuccess && zofMalloc(&held.memory, 64) == zofSuccess &&
             zofEventCreate(&held.event) == zofSuccess &&
             zofStreamCreate(&held.stream) == zofSuccess;
    };
    // All three handles must be invalid after a reset. The freed memory gives
    // zofErrorInvalidValue, while the event and the stream give zofErrorInvalidHandle.
    const auto gone = [](const Held& held) {
      return zofFree(held.memory) == zofErrorInvalidValue &&
             zofEventQuery(held.event) == zofErrorInvalidHandle &&
             zofStreamQuery(held.stream) == zofErrorInvalidHandle;
    };
    Held zero, one;
    // Device 1's objects are made first and device 0's last, so device 0 is current when the reset
    // comes.
    if (!make(1, one) || !make(0, zero)) return 1;
    if (zofDeviceReset() != zofSuccess || !gone(zero)) return 2;
    // Device 1 was not current when the reset ran, so its objects must still work.
    if (zofEventQuery(one.event) != zofSuccess || zofStreamQuery(one.stream) != zofSuccess ||
        zofFree(one.memory) != zofSuccess)
      return 3;
    // make selects device 1 again, so this second reset must free device 1's new objects.
    if (!make(1, one) || zofDeviceReset() != zofSuccess || !gone(one)) return 4;
    zofGetLastError();
    return 0;
  });
  CHECK(status == 0);
}

TEST_CASE("Device calls reject invalid ordinals and arguments") {
  int status = RunInChild({}, [] {
    zofDeviceProp_t prop;
    int value = 0;
    // The default configuration has two devices, so ordinals 2 and 5 are past the end. No
    // attribute has the number 12345.
    bool ok = zofSetDevice(2) == zofErrorInvalidDevice && zofSetDevice(-1) == zofErrorInvalidDevice &&
              zofGetDeviceProperties(&prop, 5) == zofErrorInvalidDevice &&
              zofGetDeviceProperties(nullptr, 0) == zofErrorInvalidValue &&
              zofDeviceGetAttribute(&value, static_cast<zofDeviceAttribute_t>(12345), 0) ==
                  zofErrorInvalidValue &&
              zofDeviceGetAttribute(nullptr, zofDeviceAttributeWarpSize, 0) == zofErrorInvalidValue &&
              zofGetDevice(nullptr) == zofErrorInvalidValue && zofInit(3) == zofErrorInvalidValue;
    // Every operand must hold for the status to be 0. The last error then comes from zofInit(3),
    // the final refused call.
    return ok && zofGetLastError() == zofErrorInvalidValue ? 0 : 1;
  });
  CHECK(status == 0);
}

TEST_CASE("The core runtime reports initialisation only after the first runtime call") {
  int status = RunInChild({}, [] {
    uint16_t major = 0;
    // No runtime call has been made yet, so the core runtime must report that it is not
    // initialised.
    if (zcore_system_get_info(ZCORE_SYSTEM_INFO_VERSION_MAJOR, &major) !=
        ZCORE_STATUS_ERROR_NOT_INITIALIZED)
      return 1;
    // Reading errors initialises nothing.
    zofGetLastError();
    zofExtGetLastError();
    int version = 0;
    // Asking for the runtime version does not initialise the core runtime either.
    zofRuntimeGetVersion(&version);
    if (zcore_system_get_info(ZCORE_SYSTEM_INFO_VERSION_MAJOR, &major) !=
        ZCORE_STATUS_ERROR_NOT_INITIALIZED)
      return 2;
    int count = 0;
    // Counting the devices is the first call here that initialises the core runtime, after which a
    // major version of at least 1 is required.
    zofGetDeviceCount(&count);
    if (zcore_system_get_info(ZCORE_SYSTEM_INFO_VERSION_MAJOR, &major) != ZCORE_STATUS_SUCCESS ||
        major < 1)
      return 3;
    // Once initialised, it still refuses what it cannot answer.
    uint16_t minor = 0;
    // A null output and the unassigned info value 77 are both refused as invalid arguments.
    if (zcore_system_get_info(ZCORE_SYSTEM_INFO_VERSION_MINOR, nullptr) !=
            ZCORE_STATUS_ERROR_INVALID_ARGUMENT ||
        zcore_system_get_info(static_cast<zcore_system_info_t>(77), &minor) !=
            ZCORE_STATUS_ERROR_INVALID_ARGUMENT)
      return 4;
    return 0;
  });
  CHECK(status == 0);
}

TEST_CASE("Every error code has its own fixed text, unknown codes too") {
  // The known codes, from zofSuccess to zofErrorUnknown, each of which must have its own text.
  const zofError_t codes[] = {zofSuccess,
                              zofErrorInvalidValue,
                              zofErrorOutOfMemory,
                              zofErrorNotInitialized,
                              zofErrorInvalidConfiguration,
                              zofErrorInvalidDevicePointer,
                              zofErrorInvalidMemcpyDirection,
                              zofErrorInvalidDeviceFunction,
                              zofErrorNoDevice,
                              zofErrorInvalidDevice,
                              zofErrorNoBinaryForProcessor,
                              zofErrorFileNotFound,
                              zofErrorInvalidHandle,
                              zofErrorNotFound,
                              zofErrorNotReady,
                              zofErrorLaunchOutOfResources,
                              zofErrorPeerAccessAlreadyEnabled,
                              zofErrorHostMemoryAlreadyRegistered,
                              zofErrorHostMemoryNotRegistered,
                              zofErrorIllegalInstruction,
                              zofErrorLaunchFailure,
                              zofErrorNotSupported,
                              zofErrorGraphCycle,
                              zofErrorGraphExecUpdateFailure,
                              zofErrorUnknown};
  std::set<std::string> texts;
  for (zofError_t code : codes) {
    const char* text = zofGetErrorString(code);
    // REQUIRE ends the case on a null text, so strlen never receives null.
    REQUIRE(text != nullptr);
    CHECK(std::strlen(text) > 0);
    texts.insert(text);
  }
  // The set holds one entry per distinct text, so its size equals the number of codes only if no
  // two codes share a text.
  CHECK(texts.size() == std::size(codes));
  // An unassigned code must still get a non-null text, and one that differs from the text of every
  // known code.
  const char* unknown = zofGetErrorString(static_cast<zofError_t>(123456));
  REQUIRE(unknown != nullptr);
  CHECK(texts.count(unknown) == 0);
}
