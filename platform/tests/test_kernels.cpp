// Kernel execution: grid coverage and indices, the block barrier, static and dynamic shared
// memory, atomics under contention, parallel blocks and overlapping streams, kernel faults.
#include <catch2/catch_test_macros.hpp>
#include <catch2/generators/catch_generators.hpp>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "kernel_test_support.h"
#include "meeting_kernels.h"

using zof::test::ManagedArray;
using zof::test::WallClockTicks;

namespace {

// ---------------------------------------------------------------------------------------------
// Device code

__device__ unsigned LinearBlock() {
  return blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
}
__device__ unsigned LinearThread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

// Each thread counts itself at its global position and leaves its coordinates and shapes there;
// after a barrier, when asked to, so that every thread resumes on a fiber of its own.
__global__ void RecordCoordinates(unsigned* hits, uint3* coordinates, dim3* shapes,
                                  bool afterBarrier) {
  if (afterBarrier) __syncthreads();
  const unsigned global = LinearBlock() * blockDim.x * blockDim.y * blockDim.z + LinearThread();
  atomicAdd(&hits[global], 1u);
  coordinates[2 * global] = threadIdx;
  coordinates[2 * global + 1] = blockIdx;
  shapes[2 * global] = blockDim;
  shapes[2 * global + 1] = gridDim;
}

// Reverses each block's slice of `data` through static shared memory.
__global__ void ReverseThroughShared(int* data) {
  __shared__ int tile[1024];
  const unsigned t = threadIdx.x;
  int* slice = data + blockIdx.x * blockDim.x;
  tile[t] = slice[t];
  __syncthreads();
  slice[t] = tile[blockDim.x - 1 - t];
}

// Inclusive prefix sums of each block's first `live` elements (Hillis-Steele: two barriers per
// step); the threads past `live` return at once and must not hold the barrier up.
__global__ void PrefixSums(int* data, unsigned live) {
  __shared__ int sums[1024];
  const unsigned t = threadIdx.x;
  if (t >= live) return;
  int* slice = data + blockIdx.x * blockDim.x;
  sums[t] = slice[t];
  __syncthreads();
  for (unsigned step = 1; step < live; step *= 2) {
    const int add = t >= step ? sums[t - step] : 0;
    __syncthreads();
    sums[t] += add;
    __syncthreads();
  }
  slice[t] = sums[t];
}

// Each thread fills its `perThread` ints of dynamic shared memory, then sums the mirrored ones.
__global__ void SumMirroredDynamicShared(long long* sums, unsigned perThread,
                                         unsigned* misaligned) {
  int* shared = __zof_dynamic_shared<int>();
  const unsigned t = threadIdx.x;
  for (unsigned k = 0; k < perThread; ++k) shared[t * perThread + k] = int(t * perThread + k);
  __syncthreads();
  const unsigned mirror = blockDim.x - 1 - t;
  long long sum = 0;
  for (unsigned k = 0; k < perThread; ++k) sum += shared[mirror * perThread + k];
  sums[blockIdx.x * blockDim.x + t] = sum;
  if (reinterpret_cast<uintptr_t>(shared) % 16 != 0) atomicAdd(misaligned, 1u);
}

struct Counters {
  int addInt;
  unsigned addUnsigned;
  unsigned long long addWide;
  float addFloat;
  double addDouble;
  unsigned subUnsigned;
  int subInt;
  int maxInt;
  int minInt;
  unsigned maxUnsigned;
  unsigned long long minWide;
  int casInt;
  unsigned casUnsigned;
  unsigned long long casWide;
  int exchangeInt;
  float exchangeFloat;
};

template <class T>
__device__ void IncrementByCas(T* value) {
  T seen = atomicCAS(value, T(0), T(0));
  for (T previous; (previous = atomicCAS(value, seen, T(seen + 1))) != seen;) seen = previous;
}

constexpr int kRounds = 8;

__global__ void Contend(Counters* c, int* exchangedInts, float* exchangedFloats) {
  const int id = int(blockIdx.x * blockDim.x + threadIdx.x);
  for (int round = 0; round < kRounds; ++round) {
    atomicAdd(&c->addInt, 1);
    atomicAdd(&c->addUnsigned, 2u);
    atomicAdd(&c->addWide, 1ull << 33);
    atomicAdd(&c->addFloat, 1.0f);
    atomicAdd(&c->addDouble, 0.5);
    atomicSub(&c->subUnsigned, 1u);
    atomicSub(&c->subInt, 3);
    IncrementByCas(&c->casInt);
    IncrementByCas(&c->casUnsigned);
    IncrementByCas(&c->casWide);
  }
  atomicMax(&c->maxInt, id - 5000);
  atomicMin(&c->minInt, id - 5000);
  atomicMax(&c->maxUnsigned, unsigned(id));
  atomicMin(&c->minWide, (unsigned long long)id << 40);
  exchangedInts[id] = atomicExch(&c->exchangeInt, id + 1);
  exchangedFloats[id] = atomicExch(&c->exchangeFloat, float(id + 1));
}

enum class Fault { Trap, Exception };

// The launch whose faulting block ran on this OS thread. A block runs wholly on one OS thread,
// so a later block of that launch on the same thread proves that the grid went on after the
// fault: the thread raised the fault before it could take another block.
thread_local unsigned faultedLaunch = 0;

// Block `faultingBlock` faults in thread 5 while its threads 0-4 wait at a barrier. Every other
// block holds its compute unit until `gridWentOn` is raised, which only a grid that went on after
// the fault does; a grid that stopped lets them wait out `timeoutTicks`, and no block starts
// after them. So whatever the scheduling, a grid that stops leaves most blocks unstarted.
__global__ void FaultInBlock(int* blocksStarted, int* gridWentOn, unsigned faultingBlock,
                             Fault fault, unsigned launch, unsigned long long timeoutTicks) {
  if (blockIdx.x == faultingBlock) {
    if (threadIdx.x == 0) atomicAdd(blocksStarted, 1);
    __syncthreads();
    if (threadIdx.x == 5) {
      faultedLaunch = launch;
      if (fault == Fault::Trap) __zof_trap();
      throw std::runtime_error("kernel threw");
    }
    __syncthreads();
    return;
  }
  if (threadIdx.x != 0) return;
  atomicAdd(blocksStarted, 1);
  if (faultedLaunch == launch) atomicExch(gridWentOn, 1);
  const unsigned long long start = wall_clock64();
  while (atomicAdd(gridWentOn, 0) == 0 && wall_clock64() - start < timeoutTicks) __zof_sleep(100);
}

__global__ void Increment(int* value) { atomicAdd(value, 1); }

}  // namespace

ZOF_REGISTER_KERNELS(RecordCoordinates, ReverseThroughShared, PrefixSums, SumMirroredDynamicShared,
                     Contend, MeetAllBlocks, WaitForFlag, RaiseFlag, FaultInBlock, Increment);

namespace {

unsigned Volume(dim3 d) { return d.x * d.y * d.z; }

bool Same(dim3 a, dim3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

zofStream_t MakeStream() {
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreate(&stream) == zofSuccess);
  return stream;
}

}  // namespace

TEST_CASE("Every thread of a grid runs exactly once, with its own indices and the launch shape") {
  const auto [grid, block] = GENERATE(table<dim3, dim3>({
      {dim3(3, 2, 2), dim3(4, 3, 2)},
      {dim3(5), dim3(1024)},
      {dim3(1, 1, 70), dim3(2, 2, 16)},
      {dim3(2, 3), dim3(7, 5, 3)},
      {dim3(1), dim3(1)},
  }));
  const bool afterBarrier = GENERATE(false, true);
  CAPTURE(grid.x, grid.y, grid.z, block.x, block.y, block.z, afterBarrier);
  const unsigned total = Volume(grid) * Volume(block);
  ManagedArray<unsigned> hits(total);
  ManagedArray<uint3> coordinates(2 * total);
  ManagedArray<dim3> shapes(2 * total);

  zofLaunchKernelGGL(RecordCoordinates, grid, block, 0, nullptr, hits.get(), coordinates.get(),
                     shapes.get(), afterBarrier);
  REQUIRE(zofGetLastError() == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);

  for (unsigned global = 0; global < total; ++global) {
    INFO("thread " << global);
    REQUIRE(hits[global] == 1);
    const uint3 thread = coordinates[2 * global];
    const uint3 blockIndex = coordinates[2 * global + 1];
    const unsigned linearThread = thread.x + block.x * (thread.y + block.y * thread.z);
    const unsigned linearBlock = blockIndex.x + grid.x * (blockIndex.y + grid.y * blockIndex.z);
    REQUIRE((thread.x < block.x && thread.y < block.y && thread.z < block.z));
    REQUIRE((blockIndex.x < grid.x && blockIndex.y < grid.y && blockIndex.z < grid.z));
    REQUIRE(linearBlock * Volume(block) + linearThread == global);
    REQUIRE(Same(shapes[2 * global], block));
    REQUIRE(Same(shapes[2 * global + 1], grid));
  }
}

TEST_CASE("__syncthreads() orders shared-memory exchanges within every block") {
  constexpr unsigned kBlocks = 24;

  SECTION("a block-wide reverse through static shared memory") {
    const unsigned threads = GENERATE(1024u, 333u, 1u);
    ManagedArray<int> data(kBlocks * threads);
    for (unsigned i = 0; i < data.size(); ++i) data[i] = int(i);
    zofLaunchKernelGGL(ReverseThroughShared, dim3(kBlocks), dim3(threads), 0, nullptr, data.get());
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    for (unsigned i = 0; i < data.size(); ++i) {
      const unsigned block = i / threads;
      REQUIRE(data[i] == int(block * threads + threads - 1 - i % threads));
    }
  }

  SECTION("prefix sums over many barrier rounds, with threads that returned early") {
    const auto [threads, live] =
        GENERATE(table<unsigned, unsigned>({{256, 256}, {1024, 1000}, {64, 1}}));
    CAPTURE(threads, live);
    ManagedArray<int> data(kBlocks * threads);
    for (unsigned i = 0; i < data.size(); ++i) data[i] = int(i % 7) + 1;
    std::vector<int> expected(data.get(), data.get() + data.size());
    for (unsigned b = 0; b < kBlocks; ++b)
      for (unsigned t = 1; t < live; ++t)
        expected[b * threads + t] += expected[b * threads + t - 1];
    zofLaunchKernelGGL(PrefixSums, dim3(kBlocks), dim3(threads), 0, nullptr, data.get(), live);
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    REQUIRE(std::vector<int>(data.get(), data.get() + data.size()) == expected);
  }
}

TEST_CASE("Dynamic shared memory has the launched size, per block") {
  constexpr unsigned kBlocks = 16;
  constexpr unsigned kThreads = 64;
  // The last size is the whole 64 KiB a block may have.
  const unsigned perThread = GENERATE(1u, 16u, 256u);
  CAPTURE(perThread);
  ManagedArray<long long> sums(kBlocks * kThreads);
  ManagedArray<unsigned> misaligned(1);
  zofLaunchKernelGGL(SumMirroredDynamicShared, dim3(kBlocks), dim3(kThreads),
                     kThreads * perThread * sizeof(int), nullptr, sums.get(), perThread,
                     misaligned.get());
  REQUIRE(zofGetLastError() == zofSuccess);
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  CHECK(misaligned[0] == 0);
  for (unsigned i = 0; i < sums.size(); ++i) {
    const long long mirror = kThreads - 1 - i % kThreads;
    const long long first = mirror * perThread;
    REQUIRE(sums[i] == perThread * first + perThread * (perThread - 1) / 2);
  }
}

TEST_CASE("Atomics stay exact under contention across blocks") {
  constexpr int kBlocks = 64;
  constexpr int kThreads = 256;
  constexpr int kTotal = kBlocks * kThreads;
  ManagedArray<Counters> counters(1);
  Counters& c = counters[0];
  c.maxInt = c.minInt = 7;
  c.minWide = ~0ull;
  ManagedArray<int> exchangedInts(kTotal);
  ManagedArray<float> exchangedFloats(kTotal);

  zofLaunchKernelGGL(Contend, dim3(kBlocks), dim3(kThreads), 0, nullptr, counters.get(),
                     exchangedInts.get(), exchangedFloats.get());
  REQUIRE(zofDeviceSynchronize() == zofSuccess);

  constexpr long long kUpdates = static_cast<long long>(kTotal) * kRounds;
  CHECK(c.addInt == kUpdates);
  CHECK(c.addUnsigned == 2 * kUpdates);
  CHECK(c.addWide == static_cast<unsigned long long>(kUpdates) << 33);
  CHECK(c.addFloat == float(kUpdates));
  CHECK(c.addDouble == kUpdates / 2.0);
  CHECK(c.subUnsigned == unsigned(0 - kUpdates));
  CHECK(c.subInt == -3 * kUpdates);
  CHECK(c.maxInt == kTotal - 1 - 5000);
  CHECK(c.minInt == -5000);
  CHECK(c.maxUnsigned == unsigned(kTotal - 1));
  CHECK(c.minWide == 0);
  CHECK(c.casInt == kUpdates);
  CHECK(c.casUnsigned == kUpdates);
  CHECK(c.casWide == static_cast<unsigned long long>(kUpdates));
  // Every exchange hands on exactly one value: the old ones and the last one are 0..kTotal.
  std::vector<int> ints(exchangedInts.get(), exchangedInts.get() + kTotal);
  std::vector<float> floats(exchangedFloats.get(), exchangedFloats.get() + kTotal);
  ints.push_back(c.exchangeInt);
  floats.push_back(c.exchangeFloat);
  std::sort(ints.begin(), ints.end());
  std::sort(floats.begin(), floats.end());
  for (int i = 0; i <= kTotal; ++i) {
    REQUIRE(ints[i] == i);
    REQUIRE(floats[i] == float(i));
  }
}

TEST_CASE("The blocks of one grid run in parallel on the compute units and the stream's worker") {
  // Every block waits for all others: only a grid whose blocks all run at once completes.
  const unsigned blocks =
      unsigned(zof::test::CurrentDeviceAttribute(zofDeviceAttributeMultiprocessorCount)) + 1;
  ManagedArray<int> flags(blocks);
  ManagedArray<int> met(blocks);
  zofLaunchKernelGGL(MeetAllBlocks, dim3(blocks), dim3(1), 0, nullptr, flags.get(), met.get(),
                     WallClockTicks(20));
  REQUIRE(zofDeviceSynchronize() == zofSuccess);
  for (unsigned b = 0; b < blocks; ++b) CHECK(met[b] == 1);
}

TEST_CASE("Kernels on two streams run at the same time") {
  zofStream_t waiting = MakeStream();
  zofStream_t raising = MakeStream();
  ManagedArray<int> flag(1);
  ManagedArray<int> sawFlag(1);
  // The waiter is queued first; it can only see the flag if the other kernel runs meanwhile.
  zofLaunchKernelGGL(WaitForFlag, dim3(1), dim3(1), 0, waiting, flag.get(), sawFlag.get(),
                     WallClockTicks(20));
  zofLaunchKernelGGL(RaiseFlag, dim3(1), dim3(1), 0, raising, flag.get());
  REQUIRE(zofStreamSynchronize(waiting) == zofSuccess);
  REQUIRE(zofStreamSynchronize(raising) == zofSuccess);
  CHECK(sawFlag[0] == 1);
  REQUIRE(zofStreamDestroy(waiting) == zofSuccess);
  REQUIRE(zofStreamDestroy(raising) == zofSuccess);
}

TEST_CASE("A faulting kernel stops its grid and is reported by the next synchronisation") {
  const auto [fault, expected] = GENERATE(table<Fault, zofError_t>({
      {Fault::Trap, zofErrorIllegalInstruction},
      {Fault::Exception, zofErrorLaunchFailure},
  }));
  constexpr unsigned kBlocks = 4096;
  static unsigned launches = 0;
  zofStream_t stream = MakeStream();
  ManagedArray<int> blocksStarted(1);
  ManagedArray<int> gridWentOn(1);
  ManagedArray<int> after(1);

  // Each block that starts before the fault stops the grid waits 200 ms: for all blocks to start
  // nevertheless, the faulting thread would have to stall for about a minute.
  zofLaunchKernelGGL(FaultInBlock, dim3(kBlocks), dim3(64), 0, stream, blocksStarted.get(),
                     gridWentOn.get(), 0u, fault, ++launches, WallClockTicks(1) / 5);
  CHECK(zofGetLastError() == zofSuccess);  // the launch itself was fine
  CHECK(zofStreamSynchronize(stream) == expected);
  CHECK(zofGetLastError() == expected);  // as for every failing call
  CHECK(zofExtGetLastError() == expected);
  CHECK(zofExtGetLastError() == zofSuccess);
  CHECK(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(blocksStarted[0] < int(kBlocks));
  CHECK(gridWentOn[0] == 0);

  // The stream goes on working.
  zofLaunchKernelGGL(Increment, dim3(2), dim3(32), 0, stream, after.get());
  CHECK(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(after[0] == 64);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("Device synchronisation reports a fault of any stream; the extended error the latest") {
  zofStream_t stream = MakeStream();
  ManagedArray<int> blocksStarted(1);
  ManagedArray<int> gridWentOn(1);
  const auto launchFault = [&](Fault fault) {
    zofLaunchKernelGGL(FaultInBlock, dim3(1), dim3(64), 0, stream, blocksStarted.get(),
                       gridWentOn.get(), 0u, fault, 0u, 0ull);
    REQUIRE(zofGetLastError() == zofSuccess);
  };
  launchFault(Fault::Exception);
  CHECK(zofDeviceSynchronize() == zofErrorLaunchFailure);
  CHECK(zofGetLastError() == zofErrorLaunchFailure);
  CHECK(zofStreamSynchronize(stream) == zofSuccess);  // reported once

  // Two faults, the extended error not read in between.
  launchFault(Fault::Trap);
  CHECK(zofStreamSynchronize(stream) == zofErrorIllegalInstruction);
  CHECK(zofExtGetLastError() == zofErrorIllegalInstruction);
  CHECK(zofExtGetLastError() == zofSuccess);
  zofGetLastError();
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}
