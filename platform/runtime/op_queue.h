// The queue of a stream's operations: first in, first out, on a ring of slots that it keeps.
// Operations are enqueued on one thread and taken on another; a queue that allocated and freed
// as it moved (as std::deque does, a block per few operations) would have the two threads meet
// in the allocator's lock, where a waiter sleeps.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace zof::rt {

template <class Op>
class OpQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  void push(Op op) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(op);
    ++count_;
  }

  // Removes the first operation and returns it; the queue must not be empty.
  Op take() {
    Op op = std::move(slots_[head_]);
    slots_[head_] = Op();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    return op;
  }

 private:
  // Doubles the ring (a power of two, so that positions wrap with a mask), first slot first.
  void grow() {
    std::vector<Op> larger(slots_.empty() ? 16 : 2 * slots_.size());
    for (size_t i = 0; i < count_; ++i)
      larger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<Op> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace zof::rt
