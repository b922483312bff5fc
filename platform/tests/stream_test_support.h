// Helpers shared by the test programs that order work on streams: a gate that holds a stream's
// worker back until the test opens it, so that work piles up behind it, and a host function that
// raises a flag.
#pragma once

#include <atomic>
#include <catch2/catch_test_macros.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "zof/zof_runtime.h"

namespace zof::test {

// Holds a stream back until opened, so that work piles up behind it. Opens at the latest when it
// goes out of scope, so that a failed test does not leave a worker stuck; the held host function
// shares the gate's state, so it may outlive the gate.
class StreamGate {
 public:
  StreamGate() = default;
  StreamGate(const StreamGate&) = delete;
  StreamGate& operator=(const StreamGate&) = delete;
  ~StreamGate() { open(); }

  void hold(zofStream_t stream) {
    auto held = std::make_unique<std::shared_ptr<State>>(state_);
    REQUIRE(zofLaunchHostFunc(stream, Wait, held.get()) == zofSuccess);
    held.release();  // the host function owns it now
  }
  // Opens the gate from another thread after `delay`, while the caller is blocked in a call
  // that must wait for the gated work. The caller joins the thread.
  std::thread openLater(std::chrono::milliseconds delay) {
    return std::thread([state = state_, delay] {
      std::this_thread::sleep_for(delay);
      open(*state);
    });
  }
  void open() { open(*state_); }

 private:
  struct State;
  static void open(State& state) {
    {
      std::lock_guard lock(state.mutex);
      state.open = true;
    }
    state.opened.notify_all();
  }

  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };

  static void Wait(void* held) {
    const std::unique_ptr<std::shared_ptr<State>> owned(static_cast<std::shared_ptr<State>*>(held));
    State& state = **owned;
    std::unique_lock lock(state.mutex);
    state.opened.wait(lock, [&] { return state.open; });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A host function that raises the std::atomic<bool> it is given.
inline void RaiseFlag(void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// Host functions that each wait (bounded) until `expected` of them arrived: they only meet when
// they really run at the same time.
struct Rendezvous {
  int expected = 2;
  std::atomic<int> arrived{0};
  std::atomic<int> met{0};
};

inline void Meet(void* data) {
  auto* rendezvous = static_cast<Rendezvous*>(data);
  rendezvous->arrived.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rendezvous->arrived.load() < rendezvous->expected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  if (rendezvous->arrived.load() >= rendezvous->expected) rendezvous->met.fetch_add(1);
}

}  // namespace zof::test
