// A device starts its workers (compute units, null stream) when it is first used for work, and a
// thread the system refuses is an error of the call that needed it, never an abort. This
// program interposes pthread_create so that a child can have threads refused.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "zof/zof_runtime.h"

using namespace zof::test;

namespace {

// How many more threads may be created; -1 for no limit.
std::atomic<int> threadsAllowed{-1};

void AllowThreads(int count) { threadsAllowed = count; }

void Add(void* counter) { ++*static_cast<int*>(counter); }

// The threads of this process once a thread has come and gone: a sanitizer may start a helper
// thread along with a process's first thread.
int ThreadsBeforeWorkers() {
  pid_t id = 0;
  std::thread([&id] { id = gettid(); }).join();
  // A joined thread may still be listed for a moment while it exits.
  const std::string entry = "/proc/self/task/" + std::to_string(id);
  while (std::filesystem::exists(entry)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ThreadsOfThisProcess();
}

// Whether the process comes to have `expected` threads within seconds: threads stopped and
// joined may still be listed for a moment.
bool ThreadsSettleAt(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadsOfThisProcess() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  for (int allowed = threadsAllowed.load(); allowed != -1;) {
    if (allowed == 0) return EAGAIN;
    if (threadsAllowed.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  return create(thread, attributes, start, argument);
}

TEST_CASE("A device starts its workers when it is first used for work") {
  std::string devices = "vesk411";
  for (int i = 1; i < 1000; ++i) devices += ",vesk411";
  const Environment settings = {{"ZOF_CPU_DEVICES", devices}, {"ZOF_CPU_COMPUTE_UNITS", "2"}};
  CHECK(RunInChild(settings, [] {
          Expectations expect;
          const int before = ThreadsBeforeWorkers();
          int count = 0;
          expect(zofGetDeviceCount(&count) == zofSuccess && count == 1000);
          void* memory = nullptr;
          expect(zofMalloc(&memory, 64) == zofSuccess);
          expect(zofDeviceSynchronize() == zofSuccess);
          expect(ThreadsOfThisProcess() == before);  // nothing ran yet: no worker

          expect(zofSetDevice(999) == zofSuccess);
          expect(zofMemset(memory, 1, 64) == zofSuccess);
          expect(ThreadsOfThisProcess() == before + 3);  // its two compute units, its null stream
          zofStream_t stream = nullptr;
          expect(zofStreamCreate(&stream) == zofSuccess);
          expect(ThreadsOfThisProcess() == before + 4);
          expect(zofStreamDestroy(stream) == zofSuccess);
          expect(zofFree(memory) == zofSuccess);
          return expect.status();
        }) == 0);
}

TEST_CASE("A refused thread fails the call that starts a device, and a later call succeeds") {
  const Environment settings = {{"ZOF_CPU_COMPUTE_UNITS", "4"}};
  CHECK(RunInChild(settings, [] {
          Expectations expect;
          int value = 0;
          expect(zofInit(0) == zofSuccess);
          const int before = ThreadsBeforeWorkers();
          for (int allowed : {0, 2, 4}) {  // refused at once, among the compute units, after them
            AllowThreads(allowed);
            expect(zofMemsetAsync(&value, 1, sizeof value, nullptr) == zofErrorOutOfMemory);
            expect(zofGetLastError() == zofErrorOutOfMemory);
            zofStream_t stream = nullptr;
            expect(zofStreamCreate(&stream) == zofErrorOutOfMemory);
            AllowThreads(-1);
            expect(ThreadsSettleAt(before));  // nothing left half-started
          }
          expect(zofMemsetAsync(&value, 1, sizeof value, nullptr) == zofSuccess);
          expect(zofDeviceSynchronize() == zofSuccess);
          expect(value == 0x01010101);
          expect(ThreadsOfThisProcess() == before + 5);
          return expect.status();
        }) == 0);
}

TEST_CASE("A refused thread fails stream creation and graph launch, and a later call succeeds") {
  CHECK(RunInChild({}, [] {
          Expectations expect;
          zofStream_t stream = nullptr;
          expect(zofStreamSynchronize(nullptr) == zofSuccess);  // the device has started
          AllowThreads(0);
          expect(zofStreamCreate(&stream) == zofErrorOutOfMemory);
          AllowThreads(-1);
          expect(zofStreamCreate(&stream) == zofSuccess);

          int counter = 0;
          zofGraph_t graph = nullptr;
          zofGraphNode_t node = nullptr;
          zofGraphExec_t exec = nullptr;
          const zofHostNodeParams add{Add, &counter};
          expect(zofGraphCreate(&graph, 0) == zofSuccess);
          expect(zofGraphAddHostNode(&node, graph, nullptr, 0, &add) == zofSuccess);
          expect(zofGraphInstantiate(&exec, graph, nullptr, nullptr, 0) == zofSuccess);
          AllowThreads(1);  // one graph stream of the four
          expect(zofGraphLaunch(exec, stream) == zofErrorOutOfMemory);
          AllowThreads(-1);
          expect(zofStreamSynchronize(stream) == zofSuccess);
          expect(counter == 0);
          expect(zofGraphLaunch(exec, stream) == zofSuccess);
          expect(zofStreamSynchronize(stream) == zofSuccess);
          expect(counter == 1);
          expect(zofGraphExecDestroy(exec) == zofSuccess);
          expect(zofGraphDestroy(graph) == zofSuccess);
          expect(zofStreamDestroy(stream) == zofSuccess);
          return expect.status();
        }) == 0);
}
