// Draining streams before the host memory that their queued work writes goes away.
#pragma once

#include "zof/zof_runtime.h"

#include <span>

// Waits for all work queued on the streams and ignores the result: this runs on paths where a
// check has already failed. Null handles are skipped.
inline void DrainStreams(std::span<const zofStream_t> streams) {
  for (zofStream_t stream : streams) {
    if (stream != nullptr) static_cast<void>(zofStreamSynchronize(stream));
  }
}

// Drains the streams when its scope is left, also when a failed check unwinds it. Declare it
// after the host memory that the queued work writes (check records, copy targets), so that it
// runs first.
class DrainOnExit {
 public:
  explicit DrainOnExit(std::span<const zofStream_t> streams) : streams_(streams) {}
  ~DrainOnExit() { DrainStreams(streams_); }
  DrainOnExit(const DrainOnExit&) = delete;
  DrainOnExit& operator=(const DrainOnExit&) = delete;

 private:
  std::span<const zofStream_t> streams_;
};
