// Streams, the null stream's ordering, events and host functions.
#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream_test_support.h"
#include "zof/zof_runtime.h"

namespace {

// Run as a single thread on the null stream by the kernel case below, so a reader on another
// stream sees kStored only once this kernel has run.
__global__ void StoreValue(int* target, int value) { *target = value; }

}  // namespace

ZOF_REGISTER_KERNELS(StoreValue);

namespace {

using namespace std::chrono_literals;

// A log of host-function runs, in the order the workers ran them.
struct RunLog {
  // Guards order, because host functions append from worker threads while the test thread may read
  // the log.
  std::mutex mutex;
  std::vector<int> order;
  void add(int id) {
    std::lock_guard lock(mutex);
    order.push_back(id);
  }
};

// Argument of one RunStep call. It is passed by address, so it must stay alive until its stream
// has run it.
struct Step {
  RunLog* log;
  int id;
  std::chrono::milliseconds delay;
};

// Sleeps first and logs afterwards. A step run in parallel with a slower earlier one therefore
// logs ahead of it, which is what the FIFO checks detect.
void RunStep(void* data) {
  auto* step = static_cast<Step*>(data);
  std::this_thread::sleep_for(step->delay);
  step->log->add(step->id);
}

// REQUIRE ends the test case if creation fails, so callers always get back a stream that was
// created.
zofStream_t MakeStream(unsigned flags) {
  zofStream_t stream = nullptr;
  REQUIRE(zofStreamCreateWithFlags(&stream, flags) == zofSuccess);
  return stream;
}

// Waits for `flag`, at most `limit`. A flag that must stay down is given a short limit: work
// that wrongly runs at once raises it well within.
bool Raised(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
  // Polls once a millisecond until the flag rises or the deadline passes. With a 50ms limit there
  // are about fifty polls before giving up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reads the flag again, so a flag raised right at the deadline still counts as raised.
  return flag;
}

// A host function that reads an int when it runs, then raises its flag.
struct Observation {
  // Read only when Observe runs. value stays 0 until then, which lets tests tell a read made
  // before the null-stream work from one made after it.
  const int* source;
  int value = 0;
  // Atomic because Raised polls it from the test thread while a worker thread sets it.
  std::atomic<bool> ran{false};
};

void Observe(void* data) {
  auto* observation = static_cast<Observation*>(data);
  observation->value = *observation->source;
  // The store comes after value is written, so a thread that sees ran as true also sees the value
  // that was read.
  observation->ran.store(true);
}

}  // namespace

TEST_CASE("A stream runs its work in FIFO order, later than the enqueueing call") {
  zofStream_t stream = MakeStream(zofStreamDefault);
  RunLog log;
  // Earlier steps take longer, so a worker that reordered or ran them at once would show it.
  std::vector<Step> steps;
  // Delays run from 150ms at i = 0 down to 25ms at i = 5. If the steps ran at once, step 5 would
  // log first and step 0 last.
  for (int i = 0; i < 6; ++i) steps.push_back({&log, i, std::chrono::milliseconds(150 - 25 * i)});
  // Enqueued only after every push_back, because a later push_back could reallocate the vector and
  // leave the earlier &step pointers dangling.
  for (Step& step : steps) REQUIRE(zofLaunchHostFunc(stream, RunStep, &step) == zofSuccess);
  {
    std::lock_guard lock(log.mutex);
    // Step 0 alone sleeps 150ms, so finding all six logged here would mean the enqueueing calls
    // ran the work themselves.
    CHECK(log.order.size() < steps.size());
  }
  // Work is still pending, so the query must report not ready rather than block.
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
  // The same check runs twice: ordered for a blocking stream, unordered for a non-blocking one.
  for (Case c : {Case{zofStreamDefault, true}, Case{zofStreamNonBlocking, false}}) {
    CAPTURE(c.flags);
    zofStream_t stream = MakeStream(c.flags);
    zof::test::StreamGate gate;
    std::atomic<bool> ran{false};
    // The stream's worker now sits in held work until open, so anything ordered behind this stream
    // cannot run.
    gate.hold(stream);
    REQUIRE(zofLaunchHostFunc(nullptr, zof::test::RaiseFlag, &ran) == zofSuccess);
    // Null-stream work waits for the held blocking stream, and passes a held non-blocking one.
    if (c.ordered)
      CHECK_FALSE(Raised(ran, 50ms));
    else
      CHECK(Raised(ran));
    // In both cases the flag must be up once the gate is open and the device has been
    // synchronised.
    gate.open();
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    CHECK(ran);
    REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  }
}

TEST_CASE("Work on a blocking stream waits for earlier null-stream work of every kind") {
  // Static so the captureless lambdas can name it, and so &kStored is still valid when the
  // asynchronous copy reads it later.
  static const int kStored = 7;
  struct NullWork {
    const char* name;
    void (*enqueue)(int* target);
    int expected;
  };
  // Each entry enqueues one kind of work on the null stream and gives the int it leaves behind.
  // The memset writes byte 1 four times, which makes 0x01010101.
  const NullWork kinds[] = {
      {"kernel",
       [](int* target) {
         zofLaunchKernelGGL(StoreValue, dim3(1), dim3(1), 0, nullptr, target, kStored);
       },
       kStored},
      {"zofMemcpyAsync",
       [](int* target) {
         REQUIRE(zofMemcpyAsync(target, &kStored, sizeof(int), zofMemcpyHostToDevice, nullptr) ==
                 zofSuccess);
       },
       kStored},
      {"zofMemsetAsync",
       [](int* target) { REQUIRE(zofMemsetAsync(target, 1, sizeof(int), nullptr) == zofSuccess); },
       0x01010101},
  };
  struct Case {
    unsigned flags;
    bool ordered;
  };
  for (const NullWork& work : kinds) {
    for (Case c : {Case{zofStreamDefault, true}, Case{zofStreamNonBlocking, false}}) {
      CAPTURE(work.name, c.flags);
      zofStream_t stream = MakeStream(c.flags);
      int* target = nullptr;
      REQUIRE(zofMalloc(&target, sizeof(int)) == zofSuccess);
      // Synchronous zeroing, so an observer that runs before the null-stream work reads 0.
      REQUIRE(zofMemset(target, 0, sizeof(int)) == zofSuccess);
      zof::test::StreamGate nullGate;
      // Held null stream: the work enqueued next waits behind the gate.
      nullGate.hold(nullptr);
      work.enqueue(target);
      // The kernel launch returns no status, so launch errors are read here.
      REQUIRE(zofGetLastError() == zofSuccess);
      Observation seen{target};
      REQUIRE(zofLaunchHostFunc(stream, Observe, &seen) == zofSuccess);
      // A blocking stream's observer must wait for the held null-stream work. A non-blocking one
      // runs at once and still sees the zero written above.
      if (c.ordered) {
        CHECK_FALSE(Raised(seen.ran, 50ms));
      } else {
        CHECK(Raised(seen.ran));
        CHECK(seen.value == 0);
      }
      nullGate.open();
      REQUIRE(zofDeviceSynchronize() == zofSuccess);
      // Only the blocking case checks the stored value, because the non-blocking observer has
      // already read 0.
      if (c.ordered) CHECK(seen.value == work.expected);
      REQUIRE(zofFree(target) == zofSuccess);
      REQUIRE(zofStreamDestroy(stream) == zofSuccess);
    }
  }
}

TEST_CASE("A wait on an event recorded on a blocking stream waits for the null-stream work before "
          "the record") {
  // Covers default events and interprocess events without timing.
  for (unsigned flags : {unsigned(zofEventDefault),
                         unsigned(zofEventInterprocess | zofEventDisableTiming)}) {
    CAPTURE(flags);
    zofStream_t blocking = MakeStream(zofStreamDefault);
    // Non-blocking, so the only thing ordering this stream after the null-stream work is the event
    // wait.
    zofStream_t waiting = MakeStream(zofStreamNonBlocking);
    zofEvent_t event = nullptr;
    REQUIRE(zofEventCreateWithFlags(&event, flags) == zofSuccess);
    zof::test::StreamGate nullGate;
    std::atomic<bool> ran{false};
    nullGate.hold(nullptr);
    // The record itself waits for the held null stream; nothing was queued before it.
    REQUIRE(zofEventRecord(event, blocking) == zofSuccess);
    REQUIRE(zofStreamWaitEvent(waiting, event, 0) == zofSuccess);
    REQUIRE(zofLaunchHostFunc(waiting, zof::test::RaiseFlag, &ran) == zofSuccess);
    // The event stays pending while the record waits behind the held null stream, so the waiting
    // stream must not run yet.
    CHECK_FALSE(Raised(ran, 50ms));
    nullGate.open();
    // Opening the null-stream gate completes the record, which releases the wait.
    CHECK(Raised(ran));
    REQUIRE(zofDeviceSynchronize() == zofSuccess);
    REQUIRE(zofEventDestroy(event) == zofSuccess);
    REQUIRE(zofStreamDestroy(blocking) == zofSuccess);
    REQUIRE(zofStreamDestroy(waiting) == zofSuccess);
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
    // The delay gives a copy that did not wait a chance to read the device int before 77 is
    // stored.
    std::this_thread::sleep_for(40ms);
    *static_cast<Store*>(data)->target = 77;
  };
  REQUIRE(zofLaunchHostFunc(stream, slowStore, &store) == zofSuccess);
  int host = 0;
  // A synchronous copy. It must wait for the stream's pending host function, otherwise host would
  // not hold 77.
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
  // Taken before the first record, so the host interval encloses both records.
  const auto hostStart = std::chrono::steady_clock::now();
  REQUIRE(zofEventRecord(start, stream) == zofSuccess);
  REQUIRE(zofLaunchHostFunc(stream, RunStep, &delay) == zofSuccess);
  REQUIRE(zofEventRecord(stop, stream) == zofSuccess);
  REQUIRE(zofEventRecord(untimed, stream) == zofSuccess);
  // The 200ms step is still sleeping, so stop is pending.
  CHECK(zofEventQuery(stop) == zofErrorNotReady);
  float ms = 0;
  // Elapsed time is refused while stop has not completed.
  CHECK(zofEventElapsedTime(&ms, start, stop) == zofErrorNotReady);
  REQUIRE(zofEventSynchronize(stop) == zofSuccess);
  const std::chrono::duration<double, std::milli> hostMs = std::chrono::steady_clock::now() - hostStart;
  CHECK(zofEventQuery(stop) == zofSuccess);
  REQUIRE(zofEventElapsedTime(&ms, start, stop) == zofSuccess);
  // Both records were passed between the host's two readings of the clock.
  CHECK(ms >= 195.0f);
  // The 0.01ms slack allows for float rounding of ms.
  CHECK(ms <= hostMs.count() + 0.01);

  REQUIRE(zofEventSynchronize(untimed) == zofSuccess);
  // untimed was created with timing disabled, so either operand order is refused. Each refusal
  // also sets the last error, and reading it clears it again.
  CHECK(zofEventElapsedTime(&ms, start, untimed) == zofErrorInvalidHandle);
  CHECK(zofGetLastError() == zofErrorInvalidHandle);
  CHECK(zofEventElapsedTime(&ms, untimed, stop) == zofErrorInvalidHandle);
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
  // The producer sleeps 50ms and the consumer does not, so without the event wait the consumer's
  // id would be logged first.
  Step produce{&log, 1, 50ms};
  Step consume{&log, 2, 0ms};
  REQUIRE(zofLaunchHostFunc(producer, RunStep, &produce) == zofSuccess);
  REQUIRE(zofEventRecord(produced, producer) == zofSuccess);
  REQUIRE(zofStreamWaitEvent(consumer, produced, 0) == zofSuccess);
  REQUIRE(zofLaunchHostFunc(consumer, RunStep, &consume) == zofSuccess);
  // Only the consumer is synchronised. Its wait already ordered it after the producer's step, so
  // both ids are in the log.
  REQUIRE(zofStreamSynchronize(consumer) == zofSuccess);
  CHECK(log.order == std::vector<int>{1, 2});
  REQUIRE(zofEventDestroy(produced) == zofSuccess);
  REQUIRE(zofStreamDestroy(producer) == zofSuccess);
  REQUIRE(zofStreamDestroy(consumer) == zofSuccess);
}

TEST_CASE("A stream waits for the record made before its wait call, not for later ones") {
  zofStream_t producer = MakeStream(zofStreamNonBlocking);
  zofStream_t consumer = MakeStream(zofStreamNonBlocking);
  zofEvent_t event = nullptr;
  REQUIRE(zofEventCreate(&event) == zofSuccess);
  zof::test::StreamGate firstWork, laterWork, consumerStart;
  std::atomic<bool> consumed{false};
  firstWork.hold(producer);
  // First record, queued behind firstWork.
  REQUIRE(zofEventRecord(event, producer) == zofSuccess);
  // The consumer reaches its wait only after the event was recorded again.
  consumerStart.hold(consumer);
  // Binds to the first record, the one made before this call, although the consumer executes the
  // wait only after the second record exists.
  REQUIRE(zofStreamWaitEvent(consumer, event, 0) == zofSuccess);
  REQUIRE(zofLaunchHostFunc(consumer, zof::test::RaiseFlag, &consumed) == zofSuccess);
  laterWork.hold(producer);
  // Second record, queued behind laterWork.
  REQUIRE(zofEventRecord(event, producer) == zofSuccess);

  consumerStart.open();
  std::this_thread::sleep_for(20ms);
  CHECK_FALSE(consumed);  // the first record is still behind its gate
  firstWork.open();
  // The consumer proceeds once the first record completes, even though the event's latest record
  // is still held.
  CHECK(Raised(consumed));  // while the later record is still behind its gate
  // The query reports on the latest record, which is still behind laterWork.
  CHECK(zofEventQuery(event) == zofErrorNotReady);
  laterWork.open();
  REQUIRE(zofEventSynchronize(event) == zofSuccess);
  REQUIRE(zofStreamSynchronize(consumer) == zofSuccess);
  REQUIRE(zofEventDestroy(event) == zofSuccess);
  REQUIRE(zofStreamDestroy(producer) == zofSuccess);
  REQUIRE(zofStreamDestroy(consumer) == zofSuccess);
}

TEST_CASE("An event recorded on the null stream completes after earlier blocking-stream work") {
  zofStream_t blocking = MakeStream(zofStreamDefault);
  zofEvent_t event = nullptr;
  REQUIRE(zofEventCreate(&event) == zofSuccess);
  zof::test::StreamGate gate;
  std::atomic<bool> done{false};
  gate.hold(blocking);
  REQUIRE(zofLaunchHostFunc(blocking, zof::test::RaiseFlag, &done) == zofSuccess);
  // Recorded on the null stream, so it must also wait for the held blocking stream's earlier host
  // function.
  REQUIRE(zofEventRecord(event, nullptr) == zofSuccess);
  // Gives the workers time. An event that ignored the blocking stream would already have
  // completed.
  std::this_thread::sleep_for(20ms);
  CHECK(zofEventQuery(event) == zofErrorNotReady);
  // Opens the gate after 20ms on another thread, while the test thread blocks on the event below.
  std::thread opener = gate.openLater(20ms);
  REQUIRE(zofEventSynchronize(event) == zofSuccess);
  CHECK(done);
  // Joined before the gate goes out of scope.
  opener.join();
  REQUIRE(zofEventDestroy(event) == zofSuccess);
  REQUIRE(zofStreamDestroy(blocking) == zofSuccess);
}

TEST_CASE("An event never recorded is complete") {
  zofEvent_t event = nullptr;
  REQUIRE(zofEventCreate(&event) == zofSuccess);
  zofStream_t stream = MakeStream(zofStreamNonBlocking);
  std::atomic<bool> ran{false};
  // A never-recorded event counts as complete: the query succeeds, synchronising returns at once,
  // and a wait on it does not hold the stream.
  CHECK(zofEventQuery(event) == zofSuccess);
  CHECK(zofEventSynchronize(event) == zofSuccess);
  REQUIRE(zofStreamWaitEvent(stream, event, 0) == zofSuccess);
  REQUIRE(zofLaunchHostFunc(stream, zof::test::RaiseFlag, &ran) == zofSuccess);
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(ran);
  float ms = 0;
  // An event with no record has no time, so elapsed time is refused even against itself.
  CHECK(zofEventElapsedTime(&ms, event, event) == zofErrorInvalidHandle);
  CHECK(zofGetLastError() == zofErrorInvalidHandle);
  REQUIRE(zofEventDestroy(event) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("Null-stream work waits for every blocking stream") {
  // Each round opens the gates in another order; the null-stream work may only run once the
  // last one is open, whichever stream that is.
  constexpr int kStreams = 3;
  // last picks the stream whose gate is opened last: 0, 1 and 2 in turn.
  for (int last = 0; last < kStreams; ++last) {
    CAPTURE(last);
    std::vector<zofStream_t> streams;
    // Kept behind unique_ptr so each gate keeps its address while the vector grows.
    std::vector<std::unique_ptr<zof::test::StreamGate>> gates;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(MakeStream(zofStreamDefault));
      gates.push_back(std::make_unique<zof::test::StreamGate>());
      gates.back()->hold(streams.back());
    }
    std::atomic<bool> ran{false};
    REQUIRE(zofLaunchHostFunc(nullptr, zof::test::RaiseFlag, &ran) == zofSuccess);
    // Each stream opened here is synchronised, so its held work has finished before the check
    // below.
    for (int i = 0; i < kStreams; ++i) {
      if (i == last) continue;
      gates[i]->open();
      REQUIRE(zofStreamSynchronize(streams[i]) == zofSuccess);
    }
    std::this_thread::sleep_for(20ms);
    // One blocking stream is still held, so the null-stream flag must still be down.
    CHECK_FALSE(ran);
    gates[last]->open();
    REQUIRE(zofStreamSynchronize(nullptr) == zofSuccess);
    CHECK(ran);
    for (zofStream_t stream : streams) REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  }
}

TEST_CASE("Synchronising the null stream waits for earlier work of blocking streams") {
  zofStream_t blocking = MakeStream(zofStreamDefault);
  zof::test::StreamGate gate;
  std::atomic<bool> done{false};
  gate.hold(blocking);
  REQUIRE(zofLaunchHostFunc(blocking, zof::test::RaiseFlag, &done) == zofSuccess);
  // Opened from another thread after 30ms, while synchronising the null stream blocks this thread.
  std::thread opener = gate.openLater(30ms);
  REQUIRE(zofStreamSynchronize(nullptr) == zofSuccess);
  // Synchronising the null stream returned only after the blocking stream's flag had been raised.
  CHECK(done);
  opener.join();
  REQUIRE(zofStreamDestroy(blocking) == zofSuccess);
}

TEST_CASE("A stream is busy until its last operation has finished") {
  zofStream_t stream = MakeStream(zofStreamNonBlocking);
  zof::test::StreamGate gate;
  gate.hold(stream);
  std::this_thread::sleep_for(20ms);  // the worker is inside the gate now
  CHECK(zofStreamQuery(stream) == zofErrorNotReady);
  gate.open();
  REQUIRE(zofStreamSynchronize(stream) == zofSuccess);
  CHECK(zofStreamQuery(stream) == zofSuccess);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
}

TEST_CASE("Destroying a stream lets the work already queued on it finish") {
  zofStream_t stream = MakeStream(zofStreamDefault);
  RunLog log;
  Step slow{&log, 1, 50ms};
  Step queued{&log, 2, 0ms};
  REQUIRE(zofLaunchHostFunc(stream, RunStep, &slow) == zofSuccess);
  REQUIRE(zofLaunchHostFunc(stream, RunStep, &queued) == zofSuccess);
  // Destroy returns only after both steps have run. The log is read at once, and both Steps live
  // on this stack frame.
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  CHECK(log.order == std::vector<int>{1, 2});
}

TEST_CASE("Host threads use streams concurrently, each stream keeping its own order") {
  constexpr int kThreads = 8;
  constexpr int kSteps = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own stream and its own seen[t]. Failures are counted, because REQUIRE is
    // not used on these threads.
    threads.emplace_back([t, &seen, &failures] {
      zofStream_t stream = nullptr;
      // Counts the failure and leaves the void lambda in one expression.
      if (zofStreamCreate(&stream) != zofSuccess) return void(++failures);
      struct Append {
        std::vector<int>* into;
        int value;
      };
      // Filled completely before any address is taken, so the pointers passed to the stream stay
      // valid.
      std::vector<Append> appends;
      for (int i = 0; i < kSteps; ++i) appends.push_back({&seen[t], i});
      auto append = [](void* data) {
        auto* a = static_cast<Append*>(data);
        // No lock: seen[t] is appended to only by host functions of thread t's stream, which run
        // one at a time in order.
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
    // Each vector must hold 0 to 199 in order, showing each stream kept its own order.
    for (int i = 0; i < kSteps; ++i) REQUIRE(values[i] == i);
  }
}

TEST_CASE("Stream and event calls reject bad handles and arguments") {
  zofStream_t stream = MakeStream(zofStreamDefault);
  REQUIRE(zofStreamDestroy(stream) == zofSuccess);
  zofEvent_t event = nullptr;
  REQUIRE(zofEventCreate(&event) == zofSuccess);
  REQUIRE(zofEventDestroy(event) == zofSuccess);
  // Captureless, so it converts to the host-function pointer type.
  auto noop = [](void*) {};

  struct Case {
    const char* call;
    zofError_t result;
    zofError_t expected;
  };
  // Each call runs in order as the array is initialised. The last one, elapsed time into null,
  // leaves the last error as invalid value.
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
  // The previous read cleared the last error.
  CHECK(zofGetLastError() == zofSuccess);
}
