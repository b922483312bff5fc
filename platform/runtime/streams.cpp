// Streams: in-order queues with a worker thread each, the null stream's ordering rules, and the
// stream API (creation, synchronisation, queries, waits on events, host functions).
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime.h"

namespace zof::rt {

// ---------------------------------------------------------------------------------------------
// Progress

void Progress::waitFor(uint64_t seq) const {
  const auto done = [&] {
    return completed_.load(std::memory_order_acquire) >= seq ||
           abandoned_.load(std::memory_order_acquire);
  };
  while (!done()) {
    const PollKind kind =
        imminent_.load(std::memory_order_acquire) >= seq ? PollKind::Imminent : PollKind::HandOff;
    if (pollUntil(done, kind)) return;
    // Announced once counted as a sleeper: advance() either sees the announcement, or resets
    // it after we made it and wakes us, and we announce again.
    changed_.sleepOnce([&] {
      uint64_t earliest = wakeAt_.load(std::memory_order_seq_cst);
      while (seq < earliest &&
             !wakeAt_.compare_exchange_weak(earliest, seq, std::memory_order_seq_cst)) {
      }
      return done();
    });
  }
}

bool Progress::reached(uint64_t seq) const {
  return completed_.load(std::memory_order_acquire) >= seq;
}

void Progress::advance() {
  const uint64_t now = completed_.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (now < wakeAt_.load(std::memory_order_seq_cst)) return;
  // Every sleeper wakes, and those still waiting announce themselves again.
  wakeAt_.store(UINT64_MAX, std::memory_order_seq_cst);
  changed_.notify();
}

void Progress::finishingSoon() {
  imminent_.store(completed_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  changed_.notify();
}

void Progress::abandon() {
  abandoned_.store(true, std::memory_order_release);
  changed_.notify();
}

// ---------------------------------------------------------------------------------------------
// Stream

namespace {
thread_local Stream* runningStream = nullptr;

// Marks the calling thread as running an operation of `stream` for the scope's duration.
class RunningAs {
 public:
  explicit RunningAs(Stream* stream) : previous_(runningStream) { runningStream = stream; }
  ~RunningAs() { runningStream = previous_; }
  RunningAs(const RunningAs&) = delete;
  RunningAs& operator=(const RunningAs&) = delete;

 private:
  Stream* previous_;
};
}  // namespace

Stream* Stream::runningOnThisThread() { return runningStream; }

Stream::Stream(Device& device, Kind kind, unsigned flags)
    : device_(device),
      kind_(kind),
      flags_(flags),
      hardwareQueue_(kind == Kind::Null ? 0 : device.placeStream()),
      worker_([this] { run(); }) {}

Stream::~Stream() {
  stopping_.store(true, std::memory_order_release);
  work_.notify();
  executorFree_.notify();
  worker_.join();
  // Whoever still waits for dropped work must not wait forever.
  progress_->abandon();
}

uint64_t Stream::enqueue(Op op) {
  const uint64_t seq = enqueueWithoutWaking(std::move(op));
  work_.notify();
  return seq;
}

uint64_t Stream::enqueueWithoutWaking(Op op) {
  uint64_t seq;
  {
    std::lock_guard lock(mutex_);
    queue_.push(std::move(op));
    seq = enqueued_.load(std::memory_order_relaxed) + 1;
    enqueued_.store(seq, std::memory_order_release);
  }
  // Published after the lock is released, so that a polling worker does not run into it.
  pending_.fetch_add(1, std::memory_order_release);
  return seq;
}

uint64_t Stream::lastEnqueued() const { return enqueued_.load(std::memory_order_acquire); }

bool Stream::runHere(uint64_t seq) {
  Op op;
  {
    std::lock_guard lock(mutex_);
    // Acquire: the operation that ran before on another thread has its effects visible here.
    if (executing_.load(std::memory_order_acquire) || queue_.empty() ||
        enqueued_.load(std::memory_order_relaxed) - queue_.size() + 1 != seq)
      return false;
    op = queue_.take();
    pending_.fetch_sub(1, std::memory_order_relaxed);
    executing_.store(true, std::memory_order_relaxed);
  }
  {
    RunningAs running(this);
    op();
  }
  executing_.store(false, std::memory_order_release);
  executorFree_.notify();
  progress_->advance();
  return true;
}

void Stream::run() {
  for (;;) {
    waitUntil(work_, [&] {
      return pending_.load(std::memory_order_acquire) != 0 ||
             stopping_.load(std::memory_order_acquire);
    });
    Op op;
    {
      std::unique_lock lock(mutex_);
      if (stopping_.load(std::memory_order_relaxed)) return;
      if (queue_.empty()) continue;  // another thread ran it
      if (executing_.load(std::memory_order_acquire)) {  // as in runHere()
        lock.unlock();
        waitUntil(executorFree_, [&] {
          return !executing_.load(std::memory_order_acquire) ||
                 stopping_.load(std::memory_order_acquire);
        });
        continue;
      }
      op = queue_.take();
      pending_.fetch_sub(1, std::memory_order_relaxed);
      executing_.store(true, std::memory_order_relaxed);
    }
    {
      RunningAs running(this);
      // A graph stream's worker runs a graph's segments, which those who wait for the launch
      // wait for: it keeps its core meanwhile.
      std::optional<CoreInUse> busy;
      if (kind_ == Kind::Internal) busy.emplace();
      op();
    }
    // Cleared first, so that whoever waits for this operation can run the next one at once.
    executing_.store(false, std::memory_order_release);
    progress_->advance();
  }
}

void Stream::setFault(zofError_t error) {
  zofError_t none = zofSuccess;
  fault_.compare_exchange_strong(none, error);
}

zofError_t Stream::takeFault() { return fault_.exchange(zofSuccess); }

zofError_t Stream::startSideStreams(int count) {
  std::lock_guard lock(sideStreamsMutex_);
  try {
    while (static_cast<int>(sideStreams_.size()) < count)
      sideStreams_.push_back(std::make_unique<Stream>(device_, Kind::Internal, 0));
  } catch (const std::system_error&) {
    return zofErrorOutOfMemory;  // the streams made so far stay for the next attempt
  }
  return zofSuccess;
}

// ---------------------------------------------------------------------------------------------
// Handles and the null stream's rules

namespace {

LiveSet<Stream>& liveStreams() {
  static LiveSet<Stream> streams;
  return streams;
}

Stream* fromHandle(zofStream_t handle) { return reinterpret_cast<Stream*>(handle); }

}  // namespace

zofError_t resolveStream(zofStream_t handle, Stream** out) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return error;
  if (handle == nullptr) {
    Device& device = currentDevice();
    if (zofError_t error = device.ensureStarted(); error != zofSuccess) return error;
    *out = &device.nullStream();
    return zofSuccess;
  }
  if (!liveStreams().contains(fromHandle(handle))) return zofErrorInvalidHandle;
  *out = fromHandle(handle);
  return zofSuccess;
}

uint64_t submit(Stream& stream, Stream::Op op, const Packet& packet) {
  // A barrier packet goes first when the operation waits for other queues.
  const Packet packets[] = {kBarrierPacket, packet};
  if (stream.kind() != Stream::Kind::Null && !stream.blocking())
    return handToQueue(stream, std::move(op), std::span(packets).last(1));

  Device& device = stream.device();
  std::lock_guard lock(device.submitMutex());
  std::vector<std::pair<std::shared_ptr<Progress>, uint64_t>> waits;
  auto waitForEarlierWork = [&](const Stream& other) {
    uint64_t last = other.lastEnqueued();
    if (!other.reached(last)) waits.emplace_back(other.progress(), last);
  };
  if (stream.kind() == Stream::Kind::Null) {
    for (Stream* user : device.userStreams().snapshot())
      if (user->blocking()) waitForEarlierWork(*user);
  } else {
    waitForEarlierWork(device.nullStream());
  }
  if (waits.empty()) return handToQueue(stream, std::move(op), std::span(packets).last(1));
  return handToQueue(stream,
                     [waits = std::move(waits), op = std::move(op)] {
                       for (const auto& [progress, seq] : waits) progress->waitFor(seq);
                       op();
                     },
                     packets);
}

// Drains `stream` (for the null stream: also the earlier work of every blocking stream) and
// returns the fault its work raised since the last synchronisation.
zofError_t synchronizeStream(Stream& stream) {
  if (stream.kind() == Stream::Kind::Null)
    stream.waitFor(submit(stream, [] {}, kMarkerPacket));
  else
    stream.drain();
  return stream.takeFault();
}

void destroyUserStream(Stream* stream) {
  {
    // Under the submission lock, so no null-stream submission still looks at the stream.
    std::lock_guard lock(stream->device().submitMutex());
    stream->device().userStreams().remove(stream);
    liveStreams().remove(stream);
  }
  delete stream;
}

}  // namespace zof::rt

using namespace zof::rt;

extern "C" {

zofError_t zofStreamCreateWithFlags(zofStream_t* stream, unsigned int flags) {
  if (stream == nullptr || (flags & ~unsigned(zofStreamNonBlocking)) != 0)
    return record(zofErrorInvalidValue);
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  Device& device = currentDevice();
  if (zofError_t error = device.ensureStarted(); error != zofSuccess) return record(error);
  Stream* created = nullptr;
  try {
    created = new Stream(device, Stream::Kind::User, flags);
  } catch (const std::system_error&) {
    return record(zofErrorOutOfMemory);
  }
  {
    std::lock_guard lock(device.submitMutex());
    device.userStreams().add(created);
    liveStreams().add(created);
  }
  *stream = reinterpret_cast<zofStream_t>(created);
  return zofSuccess;
}

zofError_t zofStreamCreate(zofStream_t* stream) {
  return zofStreamCreateWithFlags(stream, zofStreamDefault);
}

zofError_t zofStreamDestroy(zofStream_t stream) {
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  Stream* target = fromHandle(stream);
  if (stream == nullptr || !liveStreams().contains(target)) return record(zofErrorInvalidHandle);
  // Work already queued still completes, as it would on a device.
  target->drain();
  destroyUserStream(target);
  return zofSuccess;
}

zofError_t zofStreamSynchronize(zofStream_t stream) {
  Stream* target = nullptr;
  if (zofError_t error = resolveStream(stream, &target); error != zofSuccess)
    return record(error);
  return record(synchronizeStream(*target));
}

zofError_t zofStreamQuery(zofStream_t stream) {
  Stream* target = nullptr;
  if (zofError_t error = resolveStream(stream, &target); error != zofSuccess)
    return record(error);
  return target->idle() ? zofSuccess : zofErrorNotReady;
}

zofError_t zofLaunchHostFunc(zofStream_t stream, zofHostFn_t fn, void* userData) {
  if (fn == nullptr) return record(zofErrorInvalidValue);
  Stream* target = nullptr;
  if (zofError_t error = resolveStream(stream, &target); error != zofSuccess)
    return record(error);
  submit(*target, [fn, userData] { fn(userData); }, kHostPacket);
  return zofSuccess;
}

}  // extern "C"
