// Waiting between the runtime's threads (host threads, stream workers, compute units): a waiter
// polls while the process has a core to spare for it, and sleeps on a futex word otherwise, so a
// hand-off costs a cache-line transfer when cores are free and pollers never outnumber cores.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

namespace zof::rt {

// The number of cores this process may run on: its CPU affinity when first asked.
int usableCores();

// A word that threads sleep on until the next notify(). Notifying costs no system call while
// nobody sleeps.
class WakeWord {
 public:
  // Sleeps until the next notify(), unless `ready()` holds already. May return early.
  template <class Ready>
  void sleepOnce(Ready ready) {
    const uint32_t seen = epoch_.load(std::memory_order_acquire);
    // Announced by a read-modify-write before `ready()` is read; notify() reads the count by
    // one after the condition was made true. Either notify() sees us, or we see the condition.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (!ready()) sleep(seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Wakes every sleeper; call after making their condition true.
  void notify() {
    if (hasSleepers()) wakeAll();
  }

  // True when some thread sleeps (or is about to) on this word; call after making the
  // condition it waits for true, as notify() would.
  bool hasSleepers() { return sleepers_.fetch_add(0, std::memory_order_seq_cst) != 0; }

 private:
  void sleep(uint32_t seen);
  void wakeAll();

  std::atomic<uint32_t> epoch_{0};
  std::atomic<uint32_t> sleepers_{0};
};

// Who polls. Hand-offs (a stream worker waiting for work, a thread waiting for a stream or an
// event) decide how fast work moves on; an idle compute unit waiting for a grid only saves the
// grid's own thread some blocks, so it gives its core up to a hand-off.
// A waiter told that its work is about to finish polls whatever the cores: briefly, and saving
// the wake-up of a sleeper.
enum class PollKind { HandOff, IdleComputeUnit, Imminent };

// The right to poll: at most one holder per usable core, and for a bounded time.
class PollPermit {
 public:
  explicit PollPermit(PollKind kind);
  ~PollPermit();  // the last poller to stop carries out every deferred wake
  PollPermit(const PollPermit&) = delete;
  PollPermit& operator=(const PollPermit&) = delete;

  explicit operator bool() const { return held_; }
  // Called now and then while polling: false once the time is up, or once an idle compute unit
  // is in a hand-off's way. Carries out deferred wakes that waited too long.
  bool keepPolling();

 private:
  uint64_t share() const;  // what the permit adds to the counts of pollers

  const PollKind kind_;
  bool held_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// Polls until `ready()` holds, if a permit is granted and until it runs out: true when ready.
template <class Ready>
bool pollUntil(Ready ready, PollKind kind) {
  PollPermit permit(kind);
  if (!permit) return false;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    __builtin_ia32_pause();
    if (i % 64 == 0 && !permit.keepPolling()) return false;
    // The thread we wait for may share our core.
    if (i % 128 == 0) std::this_thread::yield();
  }
}

// Waits until `ready()` holds: polls while allowed, sleeps on `word` (which whoever makes
// `ready()` true notifies), and polls again after each wake.
template <class Ready>
void waitUntil(WakeWord& word, Ready ready, PollKind kind = PollKind::HandOff) {
  while (!ready() && !pollUntil(ready, kind)) word.sleepOnce(ready);
}

// Counts the calling thread as occupying a core while it does work that others wait for and
// that may take a while: blocks of a grid, the segments of a graph launch. Nests: a thread counts
// once.
class CoreInUse {
 public:
  CoreInUse();
  ~CoreInUse();
  CoreInUse(const CoreInUse&) = delete;
  CoreInUse& operator=(const CoreInUse&) = delete;

 private:
  const bool counted_;  // false when an outer one counts the thread already
};

// A pause that keeps the core, as a GPU's sleep instruction keeps its slot: spins on the
// processor's pause instruction for `duration`, and gives the core away only while more of the
// runtime's threads keep cores than the process may use, so that one of ours waits for it. A
// thread that other processes took the core from lately sleeps through its pauses instead.
void pauseBriefly(std::chrono::nanoseconds duration);

// True when a thread woken now would find a core to run on: the pollers, the threads at work,
// the caller and the thread that handed the caller its work (still running, most likely, and
// seen by none of the counts) leave one free.
bool coreIsFree();

// Puts off waking the sleepers of `words`: the caller means to do their work itself if nothing
// else can run meanwhile. Some poller carries the wakes out if the caller takes too long, the
// last poller to stop at the latest. False, with nothing put off, when nobody polls.
bool deferWakes(std::span<WakeWord* const> words);
// Takes back the wakes put off for `words` (carried out or not).
void cancelDeferredWakes(std::span<WakeWord* const> words);

}  // namespace zof::rt
