// Streams, the null stream's ordering, events and host functions.
#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "zof/zof_runtime.h"

namespace {

using namespace std::chrono_literals;

// A log of host-function runs, in the order the workers ran them.
struct RunLog {
  std::mutex mutex;
  std::vector<int> order;
  void add(int id) {
    std::lock_guard lock(mutex);
    order.push_back(id);
  }
};

struct Step {
  RunLog* log;
  int id;
  std::chrono::milliseconds delay;
};

void RunStep(void* data) {
  auto* step = static_cast<Step*>(data);
  std::this_thread::sleep_for(step->delay);
  step->log->add(step->id);
}

zofStream_t MakeStream(unsigned flags) {
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreateWithFlags(&stream, flags) == zofSuccess);
  return stream;
}

}  // namespace

TEST_CASE("A stream runs its work in FIFO order, later than the enqueueing call") {
  zofStream_t stream = MakeStream(zofStreamDefault);
  RunLog log;
  // Earlier steps take longer, so a worker that reordered or ran them at once would show it.
  std::vector<Step> steps;
  for (int i = 0; i < 6; ++i) steps.push_back({&log, i, std::chrono::milliseconds(150 - 25 * i)});
  for (Step& step : steps) REQUIRE(zofLaunchHostFunc(stream, RunStep, &step) == zofSuccess);
  {
    std::lock_guard lock(log.mutex);
    CHECK(log.order.size() < steps.size());
  }
  CHECK(zofStreamQuery(stream) == zofErrorNotReady);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(log.order == std::vector<int>{0, 1, 2, 3, 4, 5});
  CHECK(zofStreamQuery(stream) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("The null stream orders against blocking streams but not non-blocking ones") {
  struct Case {
    unsigned flags;
    bool ordered;
  };
  for (Case c : {Case{zofStreamDefault, true}, Case{zofStreamNonBlocking, false}}) {
    CAPTURE(c.flags);
    zofStream_t stream = MakeStream(c.flags);
    RunLog log;
    Step slowOnStream{&log, 1, 300ms};
    Step onNull{&log, 2, 0ms};
    Step afterNull{&log, 3, 0ms};
    REQUIRE(zofLaunchHostFunc(stream, RunStep, &slowOnStream) == zofSuccess);
    REQUIRE(zofLaunchHostFunc(nullptr, RunStep, &onNull) == zofSuccess);
    REQUIRE(zofLaunchHostFunc(stream, RunStep, &afterNull) == zofSuccess);
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    if (c.ordered) {
      // Null-stream work waits for the blocking stream; later blocking work waits for it.
      CHECK(log.order == std::vector<int>{1, 2, 3});
    } else {
      CHECK(log.order.front() == 2);
    }
    REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  }
}

TEST_CASE("A synchronous copy waits for earlier work of blocking streams") {
  zofStream_t stream = MakeStream(zofStreamDefault);
  int* device = nullptr;
  REQUIRE(zofMalloc(&device, sizeof(int)) == zofSuccess);
  struct Store {
    int* target;
  } store{device};
  auto slowStore = [](void* data) {
    std::this_thread::sleep_for(40ms);
    *static_cast<Store*>(data)->target = 77;
  };
  REQUIRE(zofLaunchHostFunc(stream, slowStore, &store) == zofSuccess);
  int host = 0;
  REQUIRE(zofMemcpy(&host, device, sizeof(int), zofMemcpyDeviceToHost) == zofSuccess);
  CHECK(host == 77);
  REQUIRE(zofFree(device) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("Events: not ready, then ready; elapsed time of a known delay; timing refusal") {
  zofStream_t stream = MakeStream(zofStreamNonBlocking);
  zofEvent_t start = nullptr, stop = nullptr, untimed = nullptr;
  REQUIRE(zofEventCreate(&start) == zofSuccess);
  REQUIRE(zofEventCreateWithFlags(&stop, zofEventDefault) == zofSuccess);
  REQUIRE(zofEventCreateWithFlags(&untimed, zofEventDisableTiming) == zofSuccess);

  RunLog log;
  Step delay{&log, 1, 200ms};
  REQUIRE(zofEventRecord(start, stream) == zofSuccess);
  REQUIRE(zofLaunchHostFunc(stream, RunStep, &delay) == zofSuccess);
  REQUIRE(zofEventRecord(stop, stream) == zofSuccess);
  REQUIRE(zofEventRecord(untimed, stream) == zofSuccess);
  CHECK(zofEventQuery(stop) == zofErrorNotReady);
  float ms = 0;
  CHECK(zofEventElapsedTime(&ms, start, stop) == zofErrorNotReady);
  REQUIRE(zofEventSynchronize(stop) == zofSuccess);
  CHECK(zofEventQuery(stop) == zofSuccess);
  REQUIRE(zofEventElapsedTime(&ms, start, stop) == zofSuccess);
  CHECK(ms >= 195.0f);
  CHECK(ms < 5000.0f);

  REQUIRE(zofEventSynchronize(untimed) == zofSuccess);
  CHECK(zofEventElapsedTime(&ms, start, untimed) == zofErrorInvalidHandle);
  CHECK(zofGetLastError() == zofErrorInvalidHandle);

  for (zofEvent_t event : {start, stop, untimed}) REQUIRE(zofEventDestroy(event) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("A stream waits for an event recorded on another stream") {
  zofStream_t producer = MakeStream(zofStreamNonBlocking);
  zofStream_t consumer = MakeStream(zofStreamNonBlocking);
  zofEvent_t produced = nullptr;
  REQUIRE(zofEventCreate(&produced) == zofSuccess);
  RunLog log;
  Step produce{&log, 1, 50ms};
  Step consume{&log, 2, 0ms};
  REQUIRE(zofLaunchHostFunc(producer, RunStep, &produce) == zofSuccess);
  REQUIRE(zofEventRecord(produced, producer) == zofSuccess);
  REQUIRE(zofStreamWaitEvent(consumer, produced, 0) == zofSuccess);
  REQUIRE(zofLaunchHostFunc(consumer, RunStep, &consume) == zofSuccess);
  REQUIRE(zofStreamSynchronize(consumer) == zofSuccess);
  CHECK(log.order == std::vector<int>{1, 2});
  REQUIRE(zofEventDestroy(produced) == zofSuccess);
  REQUIRE(zofStreamDestroy(producer) == zofSuccess);
  REQUIRE(zofStreamDestroy(consumer) == zofSuccess);
}

TEST_CASE("Host threads use streams concurrently, each stream keeping its own order") {
  constexpr int kThreads = 8;
  constexpr int kSteps = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &failures] {
      zofStream_t stream = nullptr;
      if (zofStreamCreate(&stream) != zofSuccess) return void(++failures);
      struct Append {
        std::vector<int>* into;
        int value;
      };
      std::vector<Append> appends;
      for (int i = 0; i < kSteps; ++i) appends.push_back({&seen[t], i});
      auto append = [](void* data) {
        auto* a = static_cast<Append*>(data);
        a->into->push_back(a->value);
      };
      for (Append& a : appends)
        if (zofLaunchHostFunc(stream, append, &a) != zofSuccess) ++failures;
      if (zofStreamSynchronize(stream) != zofSuccess) ++failures;
      if (zofStreamDestroy(stream) != zofSuccess) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  REQUIRE(failures == 0);
  for (const auto& values : seen) {
    REQUIRE(values.size() == size_t(kSteps));
    for (int i = 0; i < kSteps; ++i) REQUIRE(values[i] == i);
  }
}

TEST_CASE("Stream and event calls reject bad handles and arguments") {
  zofStream_t stream = MakeStream(zofStreamDefault);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  zofEvent_t event = nullptr;
  REQUIRE(zofEventCreate(&event) == zofSuccess);
  REQUIRE(zofEventDestroy(event) == zofSuccess);
  auto noop = [](void*) {};

  struct Case {
    const char* call;
    zofError_t result;
    zofError_t expected;
  };
  const Case cases[] = {
      {"create with null out-pointer", zofStreamCreate(nullptr), zofErrorInvalidValue},
      {"create with unknown flag", zofStreamCreateWithFlags(&stream, 0x8), zofErrorInvalidValue},
      {"destroy a destroyed stream", zofStreamDestroy(stream), zofErrorInvalidHandle},
      {"destroy the null stream", zofStreamDestroy(nullptr), zofErrorInvalidHandle},
      {"synchronize a destroyed stream", zofStreamSynchronize(stream), zofErrorInvalidHandle},
      {"query a destroyed stream", zofStreamQuery(stream), zofErrorInvalidHandle},
      {"host function on a destroyed stream", zofLaunchHostFunc(stream, noop, nullptr),
       zofErrorInvalidHandle},
      {"null host function", zofLaunchHostFunc(nullptr, nullptr, nullptr), zofErrorInvalidValue},
      {"event with unknown flag", zofEventCreateWithFlags(&event, 0x40), zofErrorInvalidValue},
      {"record a destroyed event", zofEventRecord(event, nullptr), zofErrorInvalidHandle},
      {"query a destroyed event", zofEventQuery(event), zofErrorInvalidHandle},
      {"wait on a destroyed event", zofStreamWaitEvent(nullptr, event, 0), zofErrorInvalidHandle},
      {"destroy a destroyed event", zofEventDestroy(event), zofErrorInvalidHandle},
      {"elapsed time into null", zofEventElapsedTime(nullptr, event, event), zofErrorInvalidValue},
  };
  for (const Case& c : cases) {
    CAPTURE(c.call);
    CHECK(c.result == c.expected);
  }
  // Each failure set the last error; reading it clears it.
  CHECK(zofGetLastError() == zofErrorInvalidValue);
  CHECK(zofGetLastError() == zofSuccess);
}
