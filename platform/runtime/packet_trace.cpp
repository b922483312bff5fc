// Hand-over of operations to device queues, and the packet trace (ZOF_CPU_PACKET_TRACE): one
// line on standard error per packet, in the order packets are handed to the queues.
#include <cstdio>
#include <mutex>

#include "runtime.h"

namespace zof::rt {
namespace {

// Non-coherent host memory is not snooped by the device: a packet that reads it must acquire,
// and one that writes it must release, at system scope.
FenceScope scopeFor(const void* p) {
  std::optional<Allocation> found = findAllocation(p);
  bool nonCoherent = found && found->kind == MemKind::PinnedHost &&
                     (found->flags & zofHostMallocNonCoherent) != 0;
  return nonCoherent ? FenceScope::System : FenceScope::Agent;
}

const char* scopeName(FenceScope scope) {
  switch (scope) {
    case FenceScope::None: return "none";
    case FenceScope::Agent: return "agent";
    case FenceScope::System: return "system";
  }
  return "unknown";
}

// Held while a traced operation is written and enqueued, so the lines keep the queues' order.
std::mutex& traceMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Packet copyPacket(void* dst, const void* src) {
  return Packet{"copy", scopeFor(src), scopeFor(dst)};
}

Packet memsetPacket(void* dst) { return Packet{"memset", FenceScope::Agent, scopeFor(dst)}; }

bool packetTraceOn() { return settings().packetTrace; }

uint64_t handToQueue(Stream& stream, Stream::Op op, std::span<const Packet> packets, bool wake) {
  auto enqueue = [&] {
    return wake ? stream.enqueue(std::move(op)) : stream.enqueueWithoutWaking(std::move(op));
  };
  if (!packetTraceOn()) return enqueue();
  std::lock_guard lock(traceMutex());
  for (const Packet& packet : packets)
    std::fprintf(stderr, "zof packet: %s device=%d queue=%d acquire=%s release=%s\n", packet.kind,
                 stream.device().ordinal(), stream.hardwareQueue(), scopeName(packet.acquire),
                 scopeName(packet.release));
  return enqueue();
}

}  // namespace zof::rt
