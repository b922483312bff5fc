// Inter-process events: the state an event shares with every process that has it open, kept in
// a POSIX shared-memory object that its handle names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zof/zof_runtime.h"

namespace zof::rt::ipc {

struct SharedLayout;

// Records are numbered across processes, and each completes on its own; the event is complete
// when its latest record is.
class SharedEvent {
 public:
  // Creates the shared object of a new event: exclusively, readable and writable by the owner
  // only, locked by this process while the event lives, and named only once complete.
  // zofErrorOutOfMemory when the system refuses. The first creation in a process removes the
  // objects that nobody holds: those of processes that are gone.
  static zofError_t create(std::shared_ptr<SharedEvent>* out);
  // Validates `handle` as outside input and opens the object it names: zofErrorInvalidValue
  // when it is not a well-formed handle, zofErrorInvalidHandle when it names no live event of a
  // live process of this user (the object of a process that is gone is removed then).
  static zofError_t open(const zofIpcEventHandle_t& handle, std::shared_ptr<SharedEvent>* out);
  // Unmaps, after withdraw().
  ~SharedEvent();
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;

  // In the process that created it, removes the shared object: the handle opens it no more,
  // while those who have it open keep it. Does nothing elsewhere, and the second time.
  void withdraw();

  zofIpcEventHandle_t handle() const;
  // A new record: returns its ticket, which complete() marks done. Waits while too many earlier
  // records are still outstanding.
  uint64_t beginRecord();
  void complete(uint64_t ticket);
  uint64_t latest() const;
  // True once the record of `ticket` has completed, whichever records completed after it.
  bool reached(uint64_t ticket) const;
  // Blocks until `ticket` is complete, whichever process completes it.
  void waitFor(uint64_t ticket) const;

 private:
  SharedEvent(SharedLayout* layout, std::string name, int ownerLock);

  SharedLayout* const layout_;
  const std::string name_;
  // In the creating process: the descriptor that holds the object's lock; -1 elsewhere.
  const int ownerLock_;
};

}  // namespace zof::rt::ipc
