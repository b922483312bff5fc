// Fork safety: a process forked after the runtime initialised has none of the runtime's threads
// (stream workers, compute units), so the runtime refuses to work there rather than wait on them.
#include <pthread.h>

#include "runtime.h"

namespace zof::rt {

namespace {
std::atomic<bool> forkedChild{false};

void markForkedChild() { forkedChild.store(true); }
}  // namespace

void watchForks() {
  static const int installed = pthread_atfork(nullptr, nullptr, &markForkedChild);
  (void)installed;
}

bool forkedAfterInit() { return forkedChild.load(std::memory_order_relaxed); }

}  // namespace zof::rt
