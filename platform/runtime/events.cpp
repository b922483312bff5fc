// Events: a record is a stream operation that the worker stamps with the time it reached it.
// Inter-process events keep their records in state shared with other processes (ipc/).
#include <chrono>

#include "ipc/shared_event.h"
#include "runtime.h"

namespace zof::rt {

namespace {

// Steady clock, so stamps never go backwards; only differences between two stamps mean anything.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One record of an event: where it was queued and when the worker passed it.
struct Recording {
  std::shared_ptr<Progress> progress;
  // The stream operation that this record is; progress->reached(seq) tells whether the worker has
  // passed it.
  uint64_t seq = 0;
  // Stays -1 until the worker stamps it; zofEventElapsedTime answers zofErrorNotReady while either
  // stamp is negative.
  std::atomic<int64_t> stampNs{-1};
};

// A zofEvent_t handle is the address of one of these, valid while it is in liveEvents().
struct Event {
  int device = 0;
  unsigned flags = 0;
  std::mutex mutex;
  std::shared_ptr<Recording> last;  // null until the first record
  // Inter-process events: records of every process that has the event open, in place of `last`.
  std::shared_ptr<ipc::SharedEvent> shared;

  ~Event() {
    if (shared) shared->withdraw();
  }

  // Copies the shared_ptr under the lock, so the caller keeps this recording alive even if a later
  // record replaces `last`.
  std::shared_ptr<Recording> latest() {
    std::lock_guard lock(mutex);
    return last;
  }
};

namespace {

LiveSet<Event>& liveEvents() {
  static LiveSet<Event> events;
  return events;
}

// The address is checked against the live set before any use, so a destroyed or unknown handle
// gives null instead of being dereferenced.
Event* lookup(zofEvent_t handle) {
  auto* event = reinterpret_cast<Event*>(handle);
  return liveEvents().contains(event) ? event : nullptr;
}

}  // namespace

// Walks a snapshot because it removes from the set as it goes; it deletes only when remove reports
// success, the same test zofEventDestroy makes before deleting.
void destroyDeviceEvents(int device) {
  for (Event* event : liveEvents().snapshot()) {
    if (event->device != device) continue;
    if (liveEvents().remove(event)) delete event;
  }
}

// A null event gives an empty stamp on which stamp and publish do nothing; seq is filled in later
// by publish.
zofError_t EventStamp::forEvent(zofEvent_t event, const Stream& stream, EventStamp* out) {
  *out = EventStamp{};
  if (event == nullptr) return zofSuccess;
  if (lookup(event) == nullptr) return zofErrorInvalidHandle;
  out->event_ = event;
  out->recording_ = std::make_shared<Recording>();
  out->recording_->progress = stream.progress();
  return zofSuccess;
}

void EventStamp::stamp() const {
  if (recording_) recording_->stampNs.store(nowNs());
}

// The event's `last` changes only here, once seq is known, so queries never see this recording
// with an unset seq.
void EventStamp::publish(uint64_t seq) {
  if (!recording_) return;
  recording_->seq = seq;
  // The event may have been destroyed meanwhile; then there is nothing to publish to.
  if (Event* target = lookup(event_)) {
    std::lock_guard lock(target->mutex);
    target->last = recording_;
  }
}

}  // namespace zof::rt

using namespace zof::rt;

extern "C" {

zofError_t zofEventCreateWithFlags(zofEvent_t* event, unsigned int flags) {
  constexpr unsigned kKnownFlags = zofEventBlockingSync | zofEventDisableTiming |
                                   zofEventInterprocess;
  // Unknown flag bits are refused; for example zofEventInterprocess alone fails below, while
  // zofEventInterprocess | zofEventDisableTiming is accepted.
  if (event == nullptr || (flags & ~kKnownFlags) != 0) return record(zofErrorInvalidValue);
  // Another process has no clock of ours to time against.
  if ((flags & zofEventInterprocess) && !(flags & zofEventDisableTiming))
    return record(zofErrorInvalidValue);
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  std::shared_ptr<ipc::SharedEvent> shared;
  if (flags & zofEventInterprocess) {
    if (zofError_t error = ipc::SharedEvent::create(&shared); error != zofSuccess)
      return record(error);
  }
  auto* created = new Event;
  // The ordinal lets destroyDeviceEvents find this event when its device is torn down.
  created->device = currentDevice().ordinal();
  created->flags = flags;
  created->shared = std::move(shared);
  liveEvents().add(created);
  *event = reinterpret_cast<zofEvent_t>(created);
  return zofSuccess;
}

zofError_t zofEventCreate(zofEvent_t* event) { return zofEventCreateWithFlags(event, zofEventDefault); }

zofError_t zofEventDestroy(zofEvent_t event) {
  if (forkedAfterInit()) return record(zofErrorRuntimeForked);
  Event* target = lookup(event);
  // When two threads destroy the same handle, only the one whose remove succeeds deletes it; the
  // other gets zofErrorInvalidHandle.
  if (target == nullptr || !liveEvents().remove(target)) return record(zofErrorInvalidHandle);
  delete target;
  return zofSuccess;
}

zofError_t zofEventRecord(zofEvent_t event, zofStream_t stream) {
  Event* target = lookup(event);
  if (target == nullptr) return record(zofErrorInvalidHandle);
  Stream* queue = nullptr;
  if (zofError_t error = resolveStream(stream, &queue); error != zofSuccess) return record(error);
  if (const auto& shared = target->shared) {
    // The ticket is taken before the marker is queued; the worker completes it on reaching the
    // marker, which is what reached and waitFor test.
    const uint64_t ticket = shared->beginRecord();
    submit(*queue, [shared, ticket] { shared->complete(ticket); }, kMarkerPacket);
    return zofSuccess;
  }
  auto recording = std::make_shared<Recording>();
  recording->progress = queue->progress();
  // Submitting and replacing `last` under one lock means that, of two concurrent records, the one
  // submitted later is the one left in `last`.
  std::lock_guard lock(target->mutex);
  recording->seq =
      submit(*queue, [recording] { recording->stampNs.store(nowNs()); }, kMarkerPacket);
  target->last = std::move(recording);
  return zofSuccess;
}

zofError_t zofEventQuery(zofEvent_t event) {
  if (forkedAfterInit()) return record(zofErrorRuntimeForked);
  Event* target = lookup(event);
  if (target == nullptr) return record(zofErrorInvalidHandle);
  if (const auto& shared = target->shared)
    return shared->reached(shared->latest()) ? zofSuccess : zofErrorNotReady;
  auto recording = target->latest();
  // A never-recorded event counts as complete; otherwise it is ready once the worker has passed
  // the marker's sequence number.
  if (recording && !recording->progress->reached(recording->seq)) return zofErrorNotReady;
  return zofSuccess;
}

zofError_t zofEventSynchronize(zofEvent_t event) {
  if (forkedAfterInit()) return record(zofErrorRuntimeForked);
  Event* target = lookup(event);
  if (target == nullptr) return record(zofErrorInvalidHandle);
  // Blocks the calling thread; for a never-recorded non-shared event it returns at once.
  if (const auto& shared = target->shared)
    shared->waitFor(shared->latest());
  else if (auto recording = target->latest())
    recording->progress->waitFor(recording->seq);
  return zofSuccess;
}

zofError_t zofEventElapsedTime(float* ms, zofEvent_t start, zofEvent_t stop) {
  if (forkedAfterInit()) return record(zofErrorRuntimeForked);
  if (ms == nullptr) return record(zofErrorInvalidValue);
  Event* first = lookup(start);
  Event* second = lookup(stop);
  if (first == nullptr || second == nullptr) return record(zofErrorInvalidHandle);
  // Interprocess events always carry zofEventDisableTiming, so they are always refused here.
  if ((first->flags | second->flags) & zofEventDisableTiming) return record(zofErrorInvalidHandle);
  auto from = first->latest();
  auto to = second->latest();
  // Never recorded is an invalid handle here; recorded but not yet passed by the worker is
  // zofErrorNotReady below.
  if (!from || !to) return record(zofErrorInvalidHandle);
  int64_t fromNs = from->stampNs.load();
  int64_t toNs = to->stampNs.load();
  if (fromNs < 0 || toNs < 0) return record(zofErrorNotReady);
  *ms = static_cast<float>(static_cast<double>(toNs - fromNs) / 1e6);
  return zofSuccess;
}

zofError_t zofStreamWaitEvent(zofStream_t stream, zofEvent_t event, unsigned int flags) {
  if (flags != 0) return record(zofErrorInvalidValue);
  Event* target = lookup(event);
  if (target == nullptr) return record(zofErrorInvalidHandle);
  Stream* queue = nullptr;
  if (zofError_t error = resolveStream(stream, &queue); error != zofSuccess) return record(error);
  // An event that was never recorded is complete: nothing to wait for.
  if (const auto& shared = target->shared) {
    if (const uint64_t ticket = shared->latest())
      submit(*queue, [shared, ticket] { shared->waitFor(ticket); }, kBarrierPacket);
  } else if (auto recording = target->latest()) {
    // The barrier captures the recording as it is now, so a later record of the event does not
    // change what this stream waits for.
    submit(*queue, [recording] { recording->progress->waitFor(recording->seq); }, kBarrierPacket);
  }
  return zofSuccess;
}

zofError_t zofIpcGetEventHandle(zofIpcEventHandle_t* handle, zofEvent_t event) {
  if (handle == nullptr) return record(zofErrorInvalidValue);
  Event* target = lookup(event);
  if (target == nullptr) return record(zofErrorInvalidHandle);
  // Only events created with zofEventInterprocess have shared state to hand out.
  if (!target->shared) return record(zofErrorInvalidValue);
  *handle = target->shared->handle();
  return zofSuccess;
}

zofError_t zofIpcOpenEventHandle(zofEvent_t* event, zofIpcEventHandle_t handle) {
  if (event == nullptr) return record(zofErrorInvalidValue);
  if (zofError_t error = ensureInitialized(); error != zofSuccess) return record(error);
  std::shared_ptr<ipc::SharedEvent> shared;
  if (zofError_t error = ipc::SharedEvent::open(handle, &shared); error != zofSuccess)
    return record(error);
  auto* opened = new Event;
  opened->device = currentDevice().ordinal();
  // An opened event is always interprocess and untimed, so timing it is refused just as on its
  // creator; deleting it withdraws it from the shared state.
  opened->flags = zofEventInterprocess | zofEventDisableTiming;
  opened->shared = std::move(shared);
  liveEvents().add(opened);
  *event = reinterpret_cast<zofEvent_t>(opened);
  return zofSuccess;
}

}  // extern "C"
