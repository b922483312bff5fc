// How the platform lives with the cores the process may run on: the default number of compute
// units follows the CPU affinity, work that must run at the same time still does when the
// runtime's threads outnumber the cores, and the device's pause keeps its core unless one of the
// runtime's threads waits for it. Each case runs in a child pinned to its own cores.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kernel_test_support.h"
#include "meeting_kernels.h"
#include "stream_test_support.h"
#include "zof/zof_runtime.h"

using zof::test::CurrentDeviceAttribute;
using zof::test::Meet;
using zof::test::Rendezvous;
using zof::test::RunInChild;
using zof::test::WallClockTicks;

namespace {

// This program's sched_yield, which the runtime calls to give a core away, and its nanosleep,
// through which a pause sleeps: counted per thread. A sleep this short often ends before the
// thread is switched out, so it is counted where it is asked for.
thread_local unsigned yieldsOfThisThread = 0;
thread_local unsigned sleepsOfThisThread = 0;

// What one block saw over its pauses.
struct PauseRecord {
  int met;                 // every block was there before and after the pauses
  unsigned yields;         // times its thread gave the core away
  unsigned sleeps;         // times its pauses slept
  bool preempted;          // its thread lost its core while the kernel ran
};

constexpr unsigned kPauses = 100;

// Arrives at `counter` and waits until every block of the grid did; false when that took longer
// than `timeoutTicks`.
__device__ bool MeetAt(int* counter, unsigned long long timeoutTicks) {
  atomicAdd(counter, 1);
  const unsigned long long start = wall_clock64();
  while (atomicAdd(counter, 0) < int(gridDim.x)) {
    if (wall_clock64() - start >= timeoutTicks) return false;
    __zof_sleep(10);
  }
  return true;
}

// Every block pauses kPauses times while all of the grid's blocks keep their threads busy: they
// meet before the pauses and again after them.
__global__ void PauseAmongBlocks(int* meetings, PauseRecord* records,
                                 unsigned long long timeoutTicks) {
  PauseRecord& record = records[blockIdx.x];
  rusage atStart;
  getrusage(RUSAGE_THREAD, &atStart);
  bool met = MeetAt(&meetings[0], timeoutTicks);
  const unsigned yieldsBefore = yieldsOfThisThread;
  const unsigned sleepsBefore = sleepsOfThisThread;
  for (unsigned i = 0; i < kPauses; ++i) __zof_sleep(10);
  rusage after;
  getrusage(RUSAGE_THREAD, &after);
  record.yields = yieldsOfThisThread - yieldsBefore;
  record.sleeps = sleepsOfThisThread - sleepsBefore;
  record.preempted = after.ru_nivcsw != atStart.ru_nivcsw;
  met = MeetAt(&meetings[1], timeoutTicks) && met;
  record.met = met;
}

// Pauses until a pause of its thread slept, for at most `timeoutTicks`; `slept` tells whether
// one did.
__global__ void PauseUntilOneSleeps(int* slept, unsigned long long timeoutTicks) {
  const unsigned before = sleepsOfThisThread;
  const unsigned long long start = wall_clock64();
  do {
    __zof_sleep(10);
  } while (sleepsOfThisThread == before && wall_clock64() - start < timeoutTicks);
  *slept = sleepsOfThisThread != before;
}

}  // namespace

extern "C" int sched_yield() noexcept {
  ++yieldsOfThisThread;
  return static_cast<int>(syscall(SYS_sched_yield));
}

extern "C" int nanosleep(const timespec* duration, timespec* remaining) {
  ++sleepsOfThisThread;
  return static_cast<int>(syscall(SYS_nanosleep, duration, remaining));
}

ZOF_REGISTER_KERNELS(MeetAllBlocks, WaitForFlag, RaiseFlag, PauseAmongBlocks, PauseUntilOneSleeps);

namespace {

// The first `count` cores of the process's set, or none when it has fewer.
std::vector<int> FirstCores(size_t count) {
  cpu_set_t set;
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < count; ++cpu)
    if (CPU_ISSET(cpu, &set)) cores.push_back(cpu);
  if (cores.size() < count) cores.clear();
  return cores;
}

// In the child: keeps the process to `cores` before the runtime starts.
bool PinTo(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cores) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Another process that spins on the caller's cores until it is killed or the caller ends.
class BusyProcess {
 public:
  BusyProcess() {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    for (;;) __asm__ volatile("");
  }
  ~BusyProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    zof::test::WaitChild(pid_);
  }
  BusyProcess(const BusyProcess&) = delete;
  BusyProcess& operator=(const BusyProcess&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

}  // namespace

TEST_CASE("The compute units follow the process's CPU affinity unless the setting says more") {
  struct Case {
    size_t cores;
    const char* setting;  // ZOF_CPU_COMPUTE_UNITS, null: unset
    int expected;
  };
  const Case cases[] = {{1, nullptr, 1}, {2, nullptr, 2}, {1, "3", 3}};
  for (const Case& c : cases) {
    const std::vector<int> cores = FirstCores(c.cores);
    if (cores.empty()) continue;  // the machine has fewer cores than the case needs
    CAPTURE(c.cores, c.setting ? c.setting : "(unset)");
    zof::test::Environment env;
    if (c.setting) env.emplace_back("ZOF_CPU_COMPUTE_UNITS", c.setting);
    CHECK(RunInChild(env, [&] {
            if (!PinTo(cores)) return 1;
            return CurrentDeviceAttribute(zofDeviceAttributeMultiprocessorCount) == c.expected ? 0
                                                                                             : 1;
          }) == 0);
  }
}

TEST_CASE("On one core, independent graph roots still run at the same time") {
  const std::vector<int> core = FirstCores(1);
  REQUIRE(core.size() == 1);
  const int status = RunInChild({}, [&] {
    if (!PinTo(core)) return 1;
    constexpr int kRoots = 3;
    constexpr int kLaunches = 20;
    Rendezvous rendezvous;
    rendezvous.expected = kRoots;
    zofGraph_t graph = nullptr;
    if (zofGraphCreate(&graph, 0) != zofSuccess) return 2;
    zofHostNodeParams params{Meet, &rendezvous};
    for (int i = 0; i < kRoots; ++i) {
      zofGraphNode_t node = nullptr;
      if (zofGraphAddHostNode(&node, graph, nullptr, 0, &params) != zofSuccess) return 3;
    }
    zofGraphExec_t exec = nullptr;
    zofStream_t stream = nullptr;
    if (zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0) != zofSuccess ||
        zofStreamCreate(&stream) != zofSuccess)
      return 4;
    // Every launch meets anew; the side streams' workers are asleep at the later ones.
    for (int launch = 0; launch < kLaunches; ++launch) {
      rendezvous.arrived = 0;
      rendezvous.met = 0;
      if (zofGraphLaunch(exec, stream) != zofSuccess) return 5;
      if (zofStreamSynchronize(stream) != zofSuccess) return 6;
      if (rendezvous.met != kRoots) return 7;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  });
  CHECK(status == 0);
}

TEST_CASE("On one core, every block of a grid and kernels on two streams run at the same time") {
  const std::vector<int> core = FirstCores(1);
  REQUIRE(core.size() == 1);
  const int status = RunInChild({}, [&] {
    if (!PinTo(core)) return 1;
    // The compute units and the streams' workers take turns on the one core.
    const unsigned blocks =
        unsigned(CurrentDeviceAttribute(zofDeviceAttributeMultiprocessorCount)) + 1;
    zofStream_t waiting = nullptr;
    zofStream_t raising = nullptr;
    int* flags = nullptr;
    int* met = nullptr;
    if (zofStreamCreate(&waiting) != zofSuccess || zofStreamCreate(&raising) != zofSuccess ||
        zofMallocManaged(&flags, (blocks + 1) * sizeof(int)) != zofSuccess ||
        zofMallocManaged(&met, (blocks + 1) * sizeof(int)) != zofSuccess)
      return 2;
    for (unsigned i = 0; i <= blocks; ++i) flags[i] = met[i] = 0;
    zofLaunchKernelGGL(MeetAllBlocks, dim3(blocks), dim3(1), 0, waiting, flags, met,
                       WallClockTicks(5));
    // The waiter can only see the flag if the other stream's kernel runs meanwhile.
    zofLaunchKernelGGL(WaitForFlag, dim3(1), dim3(1), 0, waiting, flags + blocks, met + blocks,
                       WallClockTicks(5));
    zofLaunchKernelGGL(RaiseFlag, dim3(1), dim3(1), 0, raising, flags + blocks);
    if (zofDeviceSynchronize() != zofSuccess) return 3;
    for (unsigned i = 0; i <= blocks; ++i)
      if (met[i] != 1) return 4;
    return 0;
  });
  CHECK(status == 0);
}

TEST_CASE("The device's pause keeps its core unless more of the runtime's threads want one") {
  struct Case {
    size_t cores;
    bool gridPerUnit;  // one block per compute unit and one for the stream's worker; else one
    bool givesCoreAway;
  };
  // One block on the stream's worker leaves a core to the synchronising host thread; a block for
  // every runner of the grid leaves none.
  const Case cases[] = {{2, false, false}, {2, true, true}, {1, true, true}};
  for (const Case& c : cases) {
    const std::vector<int> cores = FirstCores(c.cores);
    if (cores.empty()) continue;  // the machine has fewer cores than the case needs
    CAPTURE(c.cores, c.gridPerUnit);
    const int status = RunInChild({}, [&] {
      if (!PinTo(cores)) return 1;
      const unsigned blocks =
          c.gridPerUnit
              ? unsigned(CurrentDeviceAttribute(zofDeviceAttributeMultiprocessorCount)) + 1
              : 1;
      int* meetings = nullptr;
      PauseRecord* records = nullptr;
      if (zofMallocManaged(&meetings, 2 * sizeof(int)) != zofSuccess ||
          zofMallocManaged(&records, blocks * sizeof(PauseRecord)) != zofSuccess)
        return 2;
      meetings[0] = meetings[1] = 0;
      zofLaunchKernelGGL(PauseAmongBlocks, dim3(blocks), dim3(1), 0, nullptr, meetings, records,
                         WallClockTicks(5));
      if (zofDeviceSynchronize() != zofSuccess) return 3;
      zof::test::Expectations expect;
      for (unsigned b = 0; b < blocks; ++b) {
        expect(records[b].met == 1);
        // A thread that lost its core to other processes may sleep through its pauses.
        expect(records[b].sleeps == 0 || records[b].preempted);
        expect(c.givesCoreAway ? records[b].yields >= kPauses : records[b].yields == 0);
      }
      return expect.status();
    });
    CHECK(status == 0);
  }
}

TEST_CASE("A pausing thread that another process takes the core from sleeps through its pauses") {
  const std::vector<int> core = FirstCores(1);
  REQUIRE(core.size() == 1);
  const int status = RunInChild({}, [&] {
    if (!PinTo(core)) return 1;
    BusyProcess other;
    if (!other.started()) return 2;
    int* slept = nullptr;
    if (zofMallocManaged(&slept, sizeof(int)) != zofSuccess) return 3;
    *slept = 0;
    zofLaunchKernelGGL(PauseUntilOneSleeps, dim3(1), dim3(1), 0, nullptr, slept,
                       WallClockTicks(5));
    if (zofDeviceSynchronize() != zofSuccess) return 4;
    return *slept == 1 ? 0 : 5;
  });
  CHECK(status == 0);
}
