// The launch interface: argument checks, the compiler's call-configuration stack, argument
// values copied at launch, and the per-kernel attribute API with the limits launches enforce.
#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <thread>

#include "kernel_test_support.h"

using zof::test::ManagedArray;
using zof::test::WallClockTicks;

namespace {

// Each thread adds one, so a launch that ran adds its total thread count to the counter: a grid of
// 1 x 65535 x 2 blocks of one thread adds 131070, and a launch that was refused adds nothing.
__global__ void Count(int* counter) { atomicAdd(counter, 1); }

// The char and short sit around a double, so the struct has padding between its members; the
// launch must copy the whole value with its layout for each field to come back intact.
struct Mixed {
  char c;
  double d;
  short s;
};

// A value the compiler may move with instructions that require its full alignment.
struct alignas(16) Wide {
  // Eight floats make 32 bytes at 16-byte alignment, so copying this argument to an unaligned slot
  // could break the instructions that move it.
  float lanes[8];
};

// Waits until the host opens the gate, then records the values it was launched with.
__global__ void RecordAfterGate(int* gate, unsigned long long timeoutTicks, int value,
                                Mixed mixed, char tag, Wide wide, int* outValue, Mixed* outMixed,
                                char* outTag, Wide* outWide) {
  // The wait on the gate is bounded by `timeoutTicks`, so the kernel still finishes if the gate is
  // never opened; adding 0 atomically reads the gate without changing it.
  const unsigned long long start = wall_clock64();
  while (atomicAdd(gate, 0) == 0 && wall_clock64() - start < timeoutTicks) __zof_sleep(10);
  *outValue = value;
  *outMixed = mixed;
  *outTag = tag;
  *outWide = wide;
}

// Never registered: a host function that is no kernel.
void NotAKernel(int*) {}

}  // namespace

// `NotAKernel` is left out on purpose, so its handle stands for a host function that is no kernel
// and is refused with zofErrorInvalidDeviceFunction.
ZOF_REGISTER_KERNELS(Count, RecordAfterGate);

namespace {

// A kernel's host-side handle is its function address, taken as an untyped pointer, which is what
// zofLaunchKernel and the attribute calls take.
const void* Handle(void (*kernel)(int*)) { return reinterpret_cast<const void*>(kernel); }

// Launches directly; the code returned must also be the last error.
zofError_t LaunchChecked(const void* func, dim3 grid, dim3 block, size_t shared, zofStream_t stream,
                       void** args) {
  zofError_t returned = zofLaunchKernel(func, grid, block, args, shared, stream);
  // Reading the last error also clears it, which the rule cases rely on when they expect
  // zofSuccess straight after a failed launch.
  zofError_t last = zofGetLastError();
  CHECK(returned == last);
  return returned;
}

}  // namespace

TEST_CASE("A launch that breaks a rule fails with its own code and runs nothing") {
  ManagedArray<int> counter(1);
  int* counterArg = counter.get();
  void* args[] = {&counterArg};
  // A one-entry array holding null differs from having no array at all, yet both must be refused
  // with zofErrorInvalidValue.
  void* noArgument[] = {nullptr};
  zofStream_t destroyed = nullptr;
  // A stream is created and destroyed at once, giving a handle that is known to be dead.
  REQUIRE(zofStreamCreate(&destroyed) == zofSuccess);
  REQUIRE(zofStreamDestroy(destroyed) == zofSuccess);

  struct Case {
    const char* rule;
    const void* func;
    dim3 grid;
    dim3 block;
    size_t shared;
    zofStream_t stream;
    void** args;
    zofError_t expected;
  };
  const void* count = Handle(Count);
  // Each case breaks exactly one limit; "32 x 32 x 2" has every dimension in range but 2048
  // threads, twice the 1024 a block may have.
  const Case cases[] = {
      {"grid x is 0", count, dim3(0), dim3(1), 0, nullptr, args, zofErrorInvalidConfiguration},
      {"grid y is 0", count, dim3(1, 0), dim3(1), 0, nullptr, args, zofErrorInvalidConfiguration},
      {"grid z is 0", count, dim3(1, 1, 0), dim3(1), 0, nullptr, args,
       zofErrorInvalidConfiguration},
      {"grid y over 65535", count, dim3(1, 65536), dim3(1), 0, nullptr, args,
       zofErrorInvalidConfiguration},
      {"grid z over 65535", count, dim3(1, 1, 65536), dim3(1), 0, nullptr, args,
       zofErrorInvalidConfiguration},
      {"block x is 0", count, dim3(1), dim3(0), 0, nullptr, args, zofErrorInvalidConfiguration},
      {"block y is 0", count, dim3(1), dim3(1, 0), 0, nullptr, args, zofErrorInvalidConfiguration},
      {"block z is 0", count, dim3(1), dim3(1, 1, 0), 0, nullptr, args,
       zofErrorInvalidConfiguration},
      {"1025 threads", count, dim3(1), dim3(1025), 0, nullptr, args, zofErrorInvalidConfiguration},
      {"32 x 32 x 2 threads", count, dim3(1), dim3(32, 32, 2), 0, nullptr, args,
       zofErrorInvalidConfiguration},
      {"block z over 64", count, dim3(1), dim3(1, 1, 65), 0, nullptr, args,
       zofErrorInvalidConfiguration},
      {"dynamic shared memory over 64 KiB", count, dim3(1), dim3(1), 64 * 1024 + 1, nullptr, args,
       zofErrorLaunchOutOfResources},
      {"unknown handle", Handle(NotAKernel), dim3(1), dim3(1), 0, nullptr, args,
       zofErrorInvalidDeviceFunction},
      {"null handle", nullptr, dim3(1), dim3(1), 0, nullptr, args, zofErrorInvalidDeviceFunction},
      {"destroyed stream", count, dim3(1), dim3(1), 0, destroyed, args, zofErrorInvalidHandle},
      {"no argument array", count, dim3(1), dim3(1), 0, nullptr, nullptr, zofErrorInvalidValue},
      {"a null argument address", count, dim3(1), dim3(1), 0, nullptr, noArgument,
       zofErrorInvalidValue},
  };
  for (const Case& c : cases) {
    INFO(c.rule);
    CHECK(LaunchChecked(c.func, c.grid, c.block, c.shared, c.stream, c.args) == c.expected);
    CHECK(zofGetLastError() == zofSuccess);
    // Only the cases that use `Count` with valid arguments can go through the macro, since it
    // takes the kernel and its argument directly; its outcome is read from the last error.
    if (c.func == count && c.args == args) {  // the same through the compiler's sequence
      zofLaunchKernelGGL(Count, c.grid, c.block, c.shared, c.stream, counterArg);
      CHECK(zofGetLastError() == c.expected);
    }
  }
  // A counter still at 0 after synchronising proves that no refused launch ran, by either path.
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(counter[0] == 0);

  // The limits themselves are fine.
  CHECK(LaunchChecked(count, dim3(1, 65535, 2), dim3(1), 0, nullptr, args) == zofSuccess);
  CHECK(LaunchChecked(count, dim3(1), dim3(1024), 64 * 1024, nullptr, args) == zofSuccess);
  CHECK(LaunchChecked(count, dim3(1), dim3(4, 4, 64), 0, nullptr, args) == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // 2 x 65535 one-thread blocks add 131070, 1024 threads add 1024, and a 4 x 4 x 64 block adds
  // another 1024.
  CHECK(counter[0] == 2 * 65535 + 1024 + 1024);
}

TEST_CASE("Argument values are copied at launch") {
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  // The gate stays closed until the host has overwritten every argument, so the kernel can only
  // report values copied at launch.
  ManagedArray<int> gate(1);
  ManagedArray<int> outValue(1);
  ManagedArray<Mixed> outMixed(1);
  ManagedArray<char> outTag(1);
  ManagedArray<Wide> outWide(1);
  int* gateArg = gate.get();
  // The timeout bounds the kernel's wait, so a gate write that never arrived ends in a failed
  // check rather than a hang.
  unsigned long long timeout = WallClockTicks(20);
  int value = 41;
  Mixed mixed{'m', 2.5, -7};
  char tag = 't';
  Wide wide{{1, 2, 3, 4, 5, 6, 7, 8}};
  int* outValueArg = outValue.get();
  Mixed* outMixedArg = outMixed.get();
  char* outTagArg = outTag.get();
  Wide* outWideArg = outWide.get();
  // The array holds only addresses of host locals; the launch must copy the values they point to,
  // because all of them are changed before the gate opens.
  void* args[] = {&gateArg,     &timeout,     &value,     &mixed,     &tag,
                  &wide,        &outValueArg, &outMixedArg, &outTagArg, &outWideArg};
  REQUIRE(zofLaunchKernel(reinterpret_cast<const void*>(RecordAfterGate), dim3(1), dim3(1), args,
                          0, stream) == zofSuccess);

  // The kernel cannot have read its arguments yet: it waits for the gate.
  value = -1;
  mixed = Mixed{'x', -1.0, 99};
  tag = 'x';
  wide = Wide{};
  // Had the launch kept the address instead of the value, the kernel would now write through a
  // null pointer.
  outValueArg = nullptr;
  // A sequentially consistent store to managed memory, which pairs with the kernel's atomic poll
  // of the gate.
  __atomic_store_n(gate.get(), 1, __ATOMIC_SEQ_CST);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);

  CHECK(outValue[0] == 41);
  CHECK(outMixed[0].c == 'm');
  CHECK(outMixed[0].d == 2.5);
  CHECK(outMixed[0].s == -7);
  CHECK(outTag[0] == 't');
  CHECK((outWide[0].lanes[0] == 1 && outWide[0].lanes[7] == 8));
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("The call-configuration stack is last-in first-out and per host thread") {
  dim3 grid;
  dim3 block;
  size_t shared = 0;
  zofStream_t stream = nullptr;
  // Popping an empty stack fails with zofErrorInvalidConfiguration and also sets the last error.
  CHECK(__zofPopCallConfiguration(&grid, &block, &shared, &stream) ==
        zofErrorInvalidConfiguration);
  CHECK(zofGetLastError() == zofErrorInvalidConfiguration);

  // The marker is never used as a stream, only pushed and popped, to check that the stream comes
  // back unchanged.
  auto* marker = reinterpret_cast<zofStream_t>(uintptr_t{0x40});
  REQUIRE(__zofPushCallConfiguration(dim3(1, 2, 3), dim3(4, 5, 6), 7, marker) == zofSuccess);
  REQUIRE(__zofPushCallConfiguration(dim3(8), dim3(9), 10, nullptr) == zofSuccess);
  // A null grid output is refused with zofErrorInvalidValue; the pops below show that this failed
  // pop left both entries on the stack.
  CHECK(__zofPopCallConfiguration(nullptr, &block, &shared, &stream) == zofErrorInvalidValue);
  CHECK(zofGetLastError() == zofErrorInvalidValue);

  // Another thread finds its stack empty while this thread holds two entries, so the stack is per
  // host thread.
  std::thread([] {
    dim3 otherGrid;
    dim3 otherBlock;
    size_t otherShared = 0;
    zofStream_t otherStream = nullptr;
    CHECK(__zofPopCallConfiguration(&otherGrid, &otherBlock, &otherShared, &otherStream) ==
          zofErrorInvalidConfiguration);
  }).join();

  // Entries come back in reverse order: the second push pops first.
  REQUIRE(__zofPopCallConfiguration(&grid, &block, &shared, &stream) == zofSuccess);
  CHECK((grid.x == 8 && block.x == 9 && shared == 10 && stream == nullptr));
  REQUIRE(__zofPopCallConfiguration(&grid, &block, &shared, &stream) == zofSuccess);
  CHECK((grid.x == 1 && grid.y == 2 && grid.z == 3));
  CHECK((block.x == 4 && block.y == 5 && block.z == 6));
  CHECK((shared == 7 && stream == marker));
  CHECK(__zofPopCallConfiguration(&grid, &block, &shared, &stream) ==
        zofErrorInvalidConfiguration);
  // The last error set by the final, failing pop is cleared so that it does not reach the next
  // test.
  zofGetLastError();
}

TEST_CASE("Kernel attributes are checked, reported, and enforced by launches") {
  const void* count = Handle(Count);
  const void* unknown = Handle(NotAKernel);
  ManagedArray<int> counter(1);
  int* counterArg = counter.get();
  void* args[] = {&counterArg};

  zofFuncAttributes attributes{};
  REQUIRE(zofFuncGetAttributes(&attributes, count) == zofSuccess);
  // By default a kernel allows 1024 threads and the device's whole 64 KiB of dynamic shared
  // memory, and its carveout of -1 means no preference.
  CHECK(attributes.maxThreadsPerBlock == 1024);
  CHECK(attributes.maxDynamicSharedSizeBytes == 64 * 1024);
  CHECK(attributes.preferredShmemCarveout == -1);

  struct Refusal {
    const char* call;
    zofError_t returned;
    zofError_t expected;
  };
  // Each call runs while the array is built and its result is kept, so every refusal is checked
  // even after one of them fails.
  const Refusal refusals[] = {
      {"attributes into null", zofFuncGetAttributes(nullptr, count), zofErrorInvalidValue},
      {"attributes of a non-kernel", zofFuncGetAttributes(&attributes, unknown),
       zofErrorInvalidDeviceFunction},
      {"dynamic shared memory -1",
       zofFuncSetAttribute(count, zofFuncAttributeMaxDynamicSharedMemorySize, -1),
       zofErrorInvalidValue},
      {"dynamic shared memory over the device's 64 KiB",
       zofFuncSetAttribute(count, zofFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024 + 1),
       zofErrorInvalidValue},
      {"carveout 101",
       zofFuncSetAttribute(count, zofFuncAttributePreferredSharedMemoryCarveout, 101),
       zofErrorInvalidValue},
      {"carveout -2",
       zofFuncSetAttribute(count, zofFuncAttributePreferredSharedMemoryCarveout, -2),
       zofErrorInvalidValue},
      {"unknown attribute", zofFuncSetAttribute(count, zofFuncAttribute(7), 0),
       zofErrorInvalidValue},
      {"attribute of a non-kernel",
       zofFuncSetAttribute(unknown, zofFuncAttributeMaxDynamicSharedMemorySize, 0),
       zofErrorInvalidDeviceFunction},
      {"bank size 3", zofFuncSetSharedMemConfig(count, zofSharedMemConfig(3)),
       zofErrorInvalidValue},
      {"bank size -1", zofFuncSetSharedMemConfig(count, zofSharedMemConfig(-1)),
       zofErrorInvalidValue},
      {"bank size of a non-kernel",
       zofFuncSetSharedMemConfig(unknown, zofSharedMemBankSizeDefault),
       zofErrorInvalidDeviceFunction},
  };
  for (const Refusal& refusal : refusals) {
    INFO(refusal.call);
    CHECK(refusal.returned == refusal.expected);
  }
  // Clears the last error left by the refused calls.
  zofGetLastError();

  // All three named bank sizes are accepted.
  for (zofSharedMemConfig config : {zofSharedMemBankSizeDefault, zofSharedMemBankSizeFourByte,
                                    zofSharedMemBankSizeEightByte})
    CHECK(zofFuncSetSharedMemConfig(count, config) == zofSuccess);

  // A lowered limit is reported and enforced; so is the carveout preference.
  REQUIRE(zofFuncSetAttribute(count, zofFuncAttributeMaxDynamicSharedMemorySize, 1024) ==
          zofSuccess);
  REQUIRE(zofFuncSetAttribute(count, zofFuncAttributePreferredSharedMemoryCarveout, 0) ==
          zofSuccess);
  REQUIRE(zofFuncGetAttributes(&attributes, count) == zofSuccess);
  CHECK(attributes.maxDynamicSharedSizeBytes == 1024);
  CHECK(attributes.preferredShmemCarveout == 0);
  REQUIRE(zofFuncSetAttribute(count, zofFuncAttributePreferredSharedMemoryCarveout, -1) ==
          zofSuccess);  // back to no preference
  REQUIRE(zofFuncGetAttributes(&attributes, count) == zofSuccess);
  CHECK(attributes.preferredShmemCarveout == -1);
  // With the limit lowered to 1024, a launch asking for 1025 bytes is out of resources, while one
  // asking for exactly 1024 runs.
  CHECK(LaunchChecked(count, dim3(1), dim3(1), 1025, nullptr, args) == zofErrorLaunchOutOfResources);
  CHECK(LaunchChecked(count, dim3(1), dim3(1), 1024, nullptr, args) == zofSuccess);
  // Raising the limit back to 64 KiB lets a full-size launch through again, so the setting holds
  // for `Count` until it is changed.
  REQUIRE(zofFuncSetAttribute(count, zofFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024) ==
          zofSuccess);
  CHECK(LaunchChecked(count, dim3(1), dim3(1), 64 * 1024, nullptr, args) == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  // The two launches that succeeded each had one thread.
  CHECK(counter[0] == 2);
}
