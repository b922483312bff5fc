// The packets a graph launch's segments hand to the graph streams' queues, for the packet trace.
#include "graphs/graphs.h"

namespace zof::rt {
namespace {

// Empty and child-graph nodes do no work of their own; disabled nodes do none at all.
std::optional<Packet> nodePacket(const Node& node) {
  if (!node.enabled) return std::nullopt;
  switch (node.kind()) {
    case NodeKind::Kernel:
      return kKernelPacket;
    case NodeKind::Host:
      return kHostPacket;
    case NodeKind::Copy: {
      const auto& copy = std::get<CopyWork>(node.work);
      return copyPacket(copy.dst, copy.src);
    }
    case NodeKind::Memset:
      return memsetPacket(std::get<zofMemsetParams>(node.work).dst);
    case NodeKind::Empty:
    case NodeKind::Child:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Packet> segmentPackets(const Schedule& schedule, size_t position) {
  const ScheduledSegment& segment = schedule.segments[position];
  std::vector<Packet> packets;
  for (size_t wait : segment.waits) {
    if (schedule.segments[wait].stream != segment.stream) {
      packets.push_back(kBarrierPacket);
      break;
    }
  }
  for (const Node* node : segment.nodes) {
    if (std::optional<Packet> packet = nodePacket(*node)) packets.push_back(*packet);
  }
  return packets;
}

}  // namespace zof::rt
