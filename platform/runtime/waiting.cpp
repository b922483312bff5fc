// Waiting between the runtime's threads: the cores the process may use, futex sleeps, the
// permits to poll and the wakes put off while a thread does the work itself.
#include "waiting.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

namespace zof::rt {

namespace {

using Clock = std::chrono::steady_clock;

// Covers the hand-offs of back-to-back work (launch, synchronise, launch again); an idle thread
// gives its core back soon after.
constexpr auto kPollTime = std::chrono::microseconds(50);
// How long a wake may be put off before a poller carries it out.
constexpr auto kDeferLimit = std::chrono::microseconds(20);

// Each on a cache line of its own: they change at different moments, from different threads.
// The pollers in one word, so that no reader sees an idle compute unit in one count and not in
// the other: all of them in the low half, the idle compute units among them in the high half.
alignas(64) std::atomic<uint64_t> pollerCounts{0};
alignas(64) std::atomic<int> threadsAtWork{0};
constexpr uint64_t kPoller = 1;
constexpr uint64_t kIdleComputeUnit = uint64_t(1) << 32;
int allPollers(uint64_t counts) { return static_cast<int>(static_cast<uint32_t>(counts)); }
int idlePollers(uint64_t counts) { return static_cast<int>(counts >> 32); }
// Whether the calling thread counts in threadsAtWork.
thread_local bool countedAtWork __attribute__((tls_model("initial-exec"))) = false;

// Cores taken by threads that keep them: pollers at hand-offs and threads at work that others
// wait for.
int coresKept() {
  const uint64_t counts = pollerCounts.load(std::memory_order_relaxed);
  return allPollers(counts) - idlePollers(counts) + threadsAtWork.load(std::memory_order_relaxed);
}

class DeferredWakes {
 public:
  void add(std::span<WakeWord* const> words) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (entries_.empty()) oldest_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    for (WakeWord* word : words) entries_.push_back({word, now});
    count_.fetch_add(static_cast<int>(words.size()), std::memory_order_seq_cst);
  }

  // Around fork(): the child gets the entries unlocked, and forgets them, since none of the
  // threads that put the wakes off exists there.
  void lockForFork() { mutex_.lock(); }
  void unlockInParent() { mutex_.unlock(); }
  void forgetInChild() {
    entries_.clear();
    count_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }

  void cancel(std::span<WakeWord* const> words) {
    if (count_.load(std::memory_order_relaxed) == 0) return;  // carried out already
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) {
      return std::find(words.begin(), words.end(), entry.word) != words.end();
    });
    if (!entries_.empty())
      oldest_.store(entries_.front().since.time_since_epoch().count(), std::memory_order_relaxed);
    count_.store(static_cast<int>(entries_.size()), std::memory_order_relaxed);
  }

  // Wakes every entry.
  void carryOut() {
    if (count_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) entry.word->notify();
    entries_.clear();
    count_.store(0, std::memory_order_relaxed);
  }

  // Wakes every entry once the oldest waited too long; looks without the lock first, since
  // pollers look often.
  void carryOutOverdue(Clock::time_point now) {
    // Acquire: a count raised by add() comes with the time add() stored before.
    if (count_.load(std::memory_order_acquire) == 0) return;
    if (now - Clock::time_point(Clock::duration(oldest_.load(std::memory_order_relaxed))) <
        kDeferLimit)
      return;
    carryOut();
  }

 private:
  struct Entry {
    WakeWord* word;
    Clock::time_point since;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  // What pollers look at, often: apart from what the threads that put wakes off change.
  alignas(64) std::atomic<int> count_{0};
  std::atomic<Clock::rep> oldest_{0};  // when the oldest entry was put off
};

// Never destroyed: threads may still wait while the process exits.
DeferredWakes& deferredWakes() {
  static auto* instance = new DeferredWakes;
  return *instance;
}

// A child after fork() has only the forking thread, which neither polls nor works for others.
[[maybe_unused]] const int forkHandlersRegistered = pthread_atfork(
    [] { deferredWakes().lockForFork(); }, [] { deferredWakes().unlockInParent(); },
    [] {
      pollerCounts.store(0, std::memory_order_relaxed);
      threadsAtWork.store(0, std::memory_order_relaxed);
      deferredWakes().forgetInChild();
    });

// `share`: what the poller added to pollerCounts.
void stopPolling(uint64_t share) {
  if (allPollers(pollerCounts.fetch_sub(share, std::memory_order_seq_cst)) == 1)
    deferredWakes().carryOut();
}

}  // namespace

int usableCores() {
  static const int cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return cores;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit integer");

void WakeWord::sleep(uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAIT_PRIVATE, seen, nullptr,
          nullptr, 0);
}

void WakeWord::wakeAll() {
  epoch_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&epoch_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

PollPermit::PollPermit(PollKind kind) : kind_(kind) {
  const bool idle = kind == PollKind::IdleComputeUnit;
  pollerCounts.fetch_add(share(), std::memory_order_seq_cst);
  // The caller counts itself.
  const int taken = idle ? allPollers(pollerCounts.load(std::memory_order_relaxed)) +
                               threadsAtWork.load(std::memory_order_relaxed)
                         : coresKept();
  held_ = kind == PollKind::Imminent || taken <= usableCores();
  if (held_)
    deadline_ = Clock::now() + kPollTime;
  else
    stopPolling(share());
}

PollPermit::~PollPermit() {
  if (held_) stopPolling(share());
}

uint64_t PollPermit::share() const {
  return kind_ == PollKind::IdleComputeUnit ? kPoller + kIdleComputeUnit : kPoller;
}

bool PollPermit::keepPolling() {
  const Clock::time_point now = Clock::now();
  deferredWakes().carryOutOverdue(now);
  switch (kind_) {
    case PollKind::HandOff:
      // Threads that started work meanwhile need the core more.
      if (coresKept() > usableCores()) return false;
      break;
    case PollKind::IdleComputeUnit:
      if (allPollers(pollerCounts.load(std::memory_order_relaxed)) +
              threadsAtWork.load(std::memory_order_relaxed) >
          usableCores())
        return false;
      break;
    case PollKind::Imminent:
      break;
  }
  return now < deadline_;
}

CoreInUse::CoreInUse() : counted_(!countedAtWork) {
  if (!counted_) return;
  countedAtWork = true;
  threadsAtWork.fetch_add(1, std::memory_order_relaxed);
}

CoreInUse::~CoreInUse() {
  if (!counted_) return;
  countedAtWork = false;
  threadsAtWork.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// How often a pausing thread asks whether it lost its core, and how long it then sleeps
// through its pauses.
constexpr auto kPreemptionCheckInterval = std::chrono::milliseconds(1);
constexpr auto kSharedCoreTime = std::chrono::seconds(1);

// What a thread's pauses learnt about its core.
struct PauseState {
  Clock::time_point nextCheck{};
  Clock::time_point sharedUntil{};  // the core is shared with others until then
  long preemptions = -1;            // at the last check; -1 before the first
  bool yieldedSinceCheck = false;   // preemptions since then may be our own yields
  bool fineTimerSlack = false;
};
thread_local PauseState pauseState;

long preemptionsOfThisThread() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

// True when the thread lost its core to others lately: a thread that spins then waits for its
// turn behind them at every preemption, while one that sleeps is run as soon as it wakes.
bool coreIsShared(PauseState& state, Clock::time_point now) {
  if (now >= state.nextCheck) {
    state.nextCheck = now + kPreemptionCheckInterval;
    const long preemptions = preemptionsOfThisThread();
    if (state.preemptions >= 0 && preemptions != state.preemptions && !state.yieldedSinceCheck)
      state.sharedUntil = now + kSharedCoreTime;
    state.preemptions = preemptions;
    state.yieldedSinceCheck = false;
  }
  return now < state.sharedUntil;
}

void sleepThrough(PauseState& state, std::chrono::nanoseconds duration) {
  // The default slack of the kernel's timers is longer than most pauses.
  if (!state.fineTimerSlack) state.fineTimerSlack = prctl(PR_SET_TIMERSLACK, 1) == 0;
  std::this_thread::sleep_for(duration);
}

}  // namespace

void pauseBriefly(std::chrono::nanoseconds duration) {
  CoreInUse busy;
  PauseState& state = pauseState;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + duration;
  for (unsigned i = 0;; ++i) {
    if (i % 64 == 0 && coresKept() > usableCores()) {
      std::this_thread::yield();
      state.yieldedSinceCheck = true;
    }
    const Clock::time_point now = i == 0 ? start : Clock::now();
    if (now >= end) return;
    if (i == 0 && coreIsShared(state, now)) return sleepThrough(state, end - now);
    __builtin_ia32_pause();
  }
}

bool coreIsFree() { return coresKept() + 2 < usableCores(); }

bool deferWakes(std::span<WakeWord* const> words) {
  DeferredWakes& wakes = deferredWakes();
  wakes.add(words);
  // Pairs with stopPolling(): either the last poller sees the entries, or we see no poller.
  if (allPollers(pollerCounts.load(std::memory_order_seq_cst)) > 0) return true;
  wakes.cancel(words);
  return false;
}

void cancelDeferredWakes(std::span<WakeWord* const> words) { deferredWakes().cancel(words); }

}  // namespace zof::rt
