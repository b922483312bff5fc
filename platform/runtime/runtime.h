// Internal interface of the CPU runtime shared by its parts: initialisation and devices, errors,
// handle registries, the memory registry, streams and events, and kernel execution.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "op_queue.h"
#include "waiting.h"
#include "zof/zof_runtime.h"

namespace zof::rt {

// ---------------------------------------------------------------------------------------------
// Errors (errors.cpp)

// Every API entry point returns through this: a failure becomes the calling thread's last error.
zofError_t record(zofError_t error);
// A failure of work while it executed (a kernel fault): becomes the process's extended last error.
void raiseExecutionError(zofError_t error);

// ---------------------------------------------------------------------------------------------
// Handle registries: handles are looked up, never dereferenced blindly.

template <class T>
class LiveSet {
 public:
  void add(const T* item) {
    std::lock_guard lock(mutex_);
    items_.insert(item);
  }
  // True when the item was live and is now removed.
  bool remove(const T* item) {
    std::lock_guard lock(mutex_);
    return items_.erase(item) != 0;
  }
  bool contains(const T* item) const {
    std::lock_guard lock(mutex_);
    return item != nullptr && items_.count(item) != 0;
  }
  std::vector<T*> snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<T*> out;
    for (const T* item : items_) out.push_back(const_cast<T*>(item));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<const T*> items_;
};

// ---------------------------------------------------------------------------------------------
// Streams (streams.cpp)

class Device;

// How far a stream's worker got. Shared with whoever waits on the stream (other streams'
// operations, events), so a wait stays valid after the stream itself is gone.
class Progress {
 public:
  // Blocks until operation `seq` finished, or until its stream was stopped with work dropped.
  void waitFor(uint64_t seq) const;
  bool reached(uint64_t seq) const;
  void advance();
  void abandon();
  // The running operation will finish soon: its waiters wake and poll for it meanwhile.
  void finishingSoon();

 private:
  mutable WakeWord changed_;
  std::atomic<uint64_t> completed_{0};
  std::atomic<uint64_t> imminent_{0};  // the operation announced by finishingSoon()
  std::atomic<bool> abandoned_{false};
  // The earliest operation a sleeping waiter waits for: advance() wakes the sleepers once it
  // finished, not at every operation before it (a sleeper woken for nothing costs the worker a
  // system call and takes a core for a while).
  mutable std::atomic<uint64_t> wakeAt_{UINT64_MAX};
};

// What an operation looks like to the device queue it is handed to: its kind and the scopes of
// the memory fences before (acquire) and after (release) it.
enum class FenceScope { None, Agent, System };
struct Packet {
  const char* kind;
  FenceScope acquire;
  FenceScope release;
};
inline constexpr Packet kKernelPacket{"kernel", FenceScope::Agent, FenceScope::Agent};
// Host functions and event records make earlier work visible to the host.
inline constexpr Packet kHostPacket{"host", FenceScope::None, FenceScope::System};
inline constexpr Packet kMarkerPacket{"marker", FenceScope::None, FenceScope::System};
// Waits for work on other queues.
inline constexpr Packet kBarrierPacket{"barrier", FenceScope::None, FenceScope::None};
inline constexpr Packet kGraphPacket{"graph", FenceScope::None, FenceScope::None};
// Copies and sets: system scope on the side that is non-coherent host memory (packet_trace.cpp).
Packet copyPacket(void* dst, const void* src);
Packet memsetPacket(void* dst);

// An in-order queue of operations executed by the stream's own worker thread.
class Stream {
 public:
  using Op = std::function<void()>;
  enum class Kind { Null, User, Internal };

  Stream(Device& device, Kind kind, unsigned flags);
  ~Stream();  // finishes the running operation, drops the rest, joins the worker
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Device& device() const { return device_; }
  Kind kind() const { return kind_; }
  // The device's hardware queue the stream's work is handed to.
  int hardwareQueue() const { return hardwareQueue_; }
  unsigned flags() const { return flags_; }
  // Blocking streams take part in the null stream's ordering.
  bool blocking() const { return kind_ == Kind::User && !(flags_ & zofStreamNonBlocking); }

  // Appends an operation and returns its sequence number (1, 2, ...). No null-stream rule is
  // applied here; API calls go through submit().
  uint64_t enqueue(Op op);
  // As enqueue(), but a sleeping worker is left asleep: the caller runs the operation itself
  // (runHere) or wakes the worker (wakeWorker).
  uint64_t enqueueWithoutWaking(Op op);
  // True when the worker sleeps (or is about to): work enqueued without waking waits for it.
  bool workerAsleep() { return work_.hasSleepers(); }
  void wakeWorker() { work_.notify(); }
  WakeWord& workerWakeWord() { return work_; }
  // Runs operation `seq` on the calling thread, as this stream's operation, if it is the next
  // one and no operation of the stream runs: true when it ran. The worker is not woken for
  // what remains queued.
  bool runHere(uint64_t seq);
  uint64_t lastEnqueued() const;
  const std::shared_ptr<Progress>& progress() const { return progress_; }
  void waitFor(uint64_t seq) const { progress_->waitFor(seq); }
  bool reached(uint64_t seq) const { return progress_->reached(seq); }
  // Waits for everything enqueued so far.
  void drain() const { waitFor(lastEnqueued()); }
  bool idle() const { return reached(lastEnqueued()); }

  // The stream whose operation runs on the calling thread, or null.
  static Stream* runningOnThisThread();

  // A fault of work that ran on this stream, returned (and cleared) by the next synchronisation.
  void setFault(zofError_t error);
  zofError_t takeFault();

  // The graph executor's internal streams for graphs launched on this stream: made by
  // startSideStreams() before the first graph launch (zofErrorOutOfMemory when the system
  // refuses a thread) and destroyed with this stream. `count` is the graph-stream setting, the
  // same for every launch, so the list never changes once made.
  zofError_t startSideStreams(int count);
  std::vector<std::unique_ptr<Stream>>& sideStreams() { return sideStreams_; }

 private:
  void run();

  Device& device_;
  const Kind kind_;
  const unsigned flags_;
  const int hardwareQueue_;
  const std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  mutable std::mutex mutex_;
  OpQueue<Op> queue_;
  std::atomic<uint64_t> enqueued_{0};     // changed under mutex_
  std::atomic<uint64_t> pending_{0};      // operations queued and not taken yet
  std::atomic<bool> executing_{false};    // one of them runs (set under mutex_)
  std::atomic<bool> stopping_{false};
  WakeWord work_;          // the worker sleeps here for work
  WakeWord executorFree_;  // and here while another thread runs one of the stream's operations
  std::atomic<zofError_t> fault_{zofSuccess};
  std::mutex sideStreamsMutex_;
  std::vector<std::unique_ptr<Stream>> sideStreams_;
  std::thread worker_;
};

// Resolves an API stream handle: null is the current device's null stream (the device starts);
// anything else must be a live user stream. Initialises the runtime.
zofError_t resolveStream(zofStream_t handle, Stream** out);
// Enqueues `op` on `stream` with the null-stream rules of its device applied: work on a blocking
// stream waits for earlier null-stream work, null-stream work waits for earlier work on every
// blocking stream of the device. Returns the operation's sequence number.
uint64_t submit(Stream& stream, Stream::Op op, const Packet& packet);
// Hands `op` to the stream's queue as `packets` (which the packet trace writes, when it is on,
// in the order operations are handed over). Every submission goes through here. Without `wake`
// the stream's worker is not woken (the graph executor decides who runs the operation).
uint64_t handToQueue(Stream& stream, Stream::Op op, std::span<const Packet> packets,
                     bool wake = true);
bool packetTraceOn();
// Drains `stream` (for the null stream also the earlier work of every blocking stream) and
// returns the fault its work raised since the last synchronisation.
zofError_t synchronizeStream(Stream& stream);
// Deletes the events created on `device` (device reset).
void destroyDeviceEvents(int device);
// Unregisters and deletes a user stream (the running operation finishes, the rest is dropped).
void destroyUserStream(Stream* stream);

// ---------------------------------------------------------------------------------------------
// Events (events.cpp)

struct Recording;

// A record of an event that an operation stamps itself at a moment of its own, instead of a
// record operation of its own: an extended launch stamps its start event when the kernel starts
// and its stop event when the kernel has ended.
class EventStamp {
 public:
  // Validates `event` for an operation of `stream`; a null event stamps nothing.
  static zofError_t forEvent(zofEvent_t event, const Stream& stream, EventStamp* out);
  // On the worker, at the moment the event marks.
  void stamp() const;
  // Once the operation is queued as `seq`: the event's latest record from now on.
  void publish(uint64_t seq);

 private:
  zofEvent_t event_ = nullptr;
  std::shared_ptr<Recording> recording_;
};

// ---------------------------------------------------------------------------------------------
// Devices and initialisation (devices.cpp)

struct DeviceConfig {
  std::string processor;  // bare processor name, e.g. "vesk411"
  std::string archName;   // as reported in tarvArchName: processor plus ':' feature suffixes
  bool managedMemory = true;
  int wallClockKhz = 100000;
  int computeUnits = 4;
};

class ComputePool;  // kernel execution (kernels.h)

// Hardware queues (driver/): each device has this many, made by create-queue requests to the
// compute driver when its execution resources start. Streams are placed on them round-robin,
// the null stream on queue 0.
constexpr int kHardwareQueuesPerDevice = 4;
void createHardwareQueues(const Device& device);

class Device {
 public:
  Device(int ordinal, DeviceConfig config);  // starts no thread
  ~Device();

  int ordinal() const { return ordinal_; }
  const DeviceConfig& config() const { return config_; }

  // Starts the device's execution resources on its first use for work: the compute pool's
  // workers and the null stream's worker. zofErrorOutOfMemory when the system refuses a thread;
  // nothing is left half-started then, and a later call tries again.
  zofError_t ensureStarted();
  bool started() const { return started_.load(std::memory_order_acquire); }
  // Both after ensureStarted().
  Stream& nullStream() { return *nullStream_; }
  ComputePool& computePool() { return *pool_; }

  // Live user streams of the device, for the null stream's ordering and for reset/synchronise.
  LiveSet<Stream>& userStreams() { return userStreams_; }
  // Serialises submissions that the null-stream rules order against each other.
  std::mutex& submitMutex() { return submitMutex_; }
  // The hardware queue for a new stream other than the null stream.
  int placeStream() { return placedStreams_.fetch_add(1) % kHardwareQueuesPerDevice; }

  // Waits for all work queued on the device's streams so far.
  void waitIdle();
  // Waits for all work of the device and returns (and clears) the first fault found.
  zofError_t synchronize();
  // Destroys the device's user streams and events and frees its allocations.
  void reset();

 private:
  const int ordinal_;
  const DeviceConfig config_;
  std::mutex startMutex_;
  std::atomic<bool> started_{false};
  std::unique_ptr<ComputePool> pool_;
  LiveSet<Stream> userStreams_;
  std::mutex submitMutex_;
  std::atomic<int> placedStreams_{1};  // queue 0 is the null stream's
  std::unique_ptr<Stream> nullStream_;
};

// Lazy initialisation: reads the ZOF_CPU_* settings and ZOF_VISIBLE_DEVICES once, creates the
// devices and binds registered device code. zofErrorNoDevice when no device is visible.
zofError_t ensureInitialized();
bool initialized();
int deviceCount();
Device* device(int ordinal);  // null for an invalid ordinal (after ensureInitialized)
Device& currentDevice();      // the calling thread's current device (after ensureInitialized)

// Fork safety (fork_guard.cpp). watchForks() is called once the runtime initialised; in a process
// forked after that, forkedAfterInit() is true and every call fails with zofErrorRuntimeForked.
void watchForks();
bool forkedAfterInit();

// The version zofRuntimeGetVersion reports.
constexpr int kRuntimeVersion = 10000;

// Runtime settings read once at initialisation (the device-independent ones).
struct Settings {
  int graphStreams = 4;       // ZOF_CPU_GRAPH_STREAMS
  int graphCollapseMode = 1;  // ZOF_CPU_GRAPH_COLLAPSE_MODE
  bool graphDump = false;     // ZOF_CPU_GRAPH_DUMP
  bool deferredLoading = false;  // ZOF_ENABLE_DEFERRED_LOADING
  bool packetTrace = false;      // ZOF_CPU_PACKET_TRACE
};
const Settings& settings();

// ---------------------------------------------------------------------------------------------
// Memory registry (memory.cpp)

enum class MemKind { Device, PinnedHost, Managed, Registered };

struct Allocation {
  std::byte* base = nullptr;
  size_t size = 0;
  MemKind kind = MemKind::Device;
  int device = 0;
  unsigned flags = 0;
};

// The known allocation (or registered range) containing `p`, if any.
std::optional<Allocation> findAllocation(const void* p);
// Checks that [p, p + bytes) is usable: non-null when bytes > 0, and inside its allocation when
// `p` lies in a known one. Unknown pointers are plain host memory.
zofError_t checkRange(const void* p, size_t bytes);
// Validates a copy (kind, both ranges); the copy itself is a plain memcpy at execution time.
zofError_t checkCopy(void* dst, const void* src, size_t bytes, zofMemcpyKind kind);
// Frees every allocation of `device` (device reset).
void freeDeviceAllocations(int device);

}  // namespace zof::rt
