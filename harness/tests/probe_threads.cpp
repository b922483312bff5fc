// Probes of the worker-thread result store: ZOF_CHECK_THREAD, ZOF_CHECK_THREAD_FINALIZE, the
// error flag's life and the exit-time check. A worker's first result comes from PROBE_CODE.
#include <atomic>
#include <cstdio>
#include <thread>

#include "probe_code.h"
#include "zof_test_common.h"

namespace {

std::atomic<int> madeCalls{0};

zofError_t madeCall() {
  ++madeCalls;
  return zofSuccess;
}

template <class Body>
void runWorker(Body body) {
  std::thread worker(body);
  worker.join();
}

// Whether a worker's checked call is made at all.
bool workerCallMade() {
  const int before = madeCalls;
  runWorker([] { ZOF_CHECK_THREAD(madeCall()); });
  return madeCalls > before;
}

}  // namespace

TEST_CASE("Probe_ThreadChecks") {
  runWorker([] {
    ZOF_CHECK_THREAD(probeCode());
    ZOF_CHECK_THREAD(madeCall());
  });
  std::printf("second call made: %d\n", madeCalls.load());
  ZOF_CHECK_THREAD_FINALIZE();
  std::printf("call after finalisation made: %d\n", workerCallMade());
  ZOF_CHECK_THREAD_FINALIZE();
}

// Sections run one after the other within one test case: only the failed finalisation itself
// can clear the flag before the second section.
TEST_CASE("Probe_ThreadFlagAfterFailedFinalisation") {
  SECTION("failing finalisation") {
    runWorker([] { ZOF_CHECK_THREAD(zofSetDevice(-1)); });
    ZOF_CHECK_THREAD_FINALIZE();
  }
  SECTION("checks after it") {
    std::printf("call after failed finalisation made: %d\n", workerCallMade());
    ZOF_CHECK_THREAD_FINALIZE();
  }
}

TEST_CASE("Probe_ThreadResultsLeftUnfinalised") {
  runWorker([] {
    ZOF_CHECK_THREAD(probeCode());
    ZOF_CHECK_THREAD(madeCall());
  });
}

TEST_CASE("Probe_ThreadCheckRuns") {
  std::printf("thread call made: %d\n", workerCallMade());
  ZOF_CHECK_THREAD_FINALIZE();
}
