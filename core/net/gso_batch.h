// GsoBatch: which packets of one write share a send with UDP segmentation offload.
//
// One sendmsg carries a batch: packets of equal size (the segment) back to back, of which only the
// last may be shorter. The connection writes packets one after another into its transmit buffer and
// asks the batch, for each, whether it may join and whether the batch is then complete. The rule
// knows nothing of sockets or of ngtcp2, so it is tested on sizes alone.
//
//   GsoBatch batch(GsoBatch::max_packets(send_quantum, max_payload), path_max_payload);
//   if (!batch.fits(size)) { send(batch.bytes(), batch.segment()); /* keep the packet */ batch.clear(); }
//   if (batch.add(size)) { send(batch.bytes(), batch.segment()); batch.clear(); }
//   ...
//   if (!batch.empty()) send(batch.bytes(), batch.segment());   // nothing more to write
#pragma once

#include <cstddef>

namespace kelvo::net::detail {

class GsoBatch {
 public:
  // MAX_BYTES bounds one send with segmentation offload (a UDP datagram's length limit).
  static constexpr std::size_t MAX_BYTES = 65000;
  // MAX_PACKETS bounds the segments of one send.
  static constexpr std::size_t MAX_PACKETS = 64;

  // max_packets is how many packets of `max_payload` bytes one batch holds: what the congestion
  // controller's `send_quantum` allows, within MAX_PACKETS and MAX_BYTES, and never less than one.
  static std::size_t max_packets(std::size_t send_quantum, std::size_t max_payload);

  // A batch of at most `max_packets` packets (at least 1) on a path whose confirmed largest UDP
  // payload is `path_max_payload`.
  GsoBatch(std::size_t max_packets, std::size_t path_max_payload);

  // fits is whether a packet of `size` bytes may join the batch. An empty batch takes any packet.
  // Otherwise the packet may be no larger than the segment, and behind a segment above the path's
  // confirmed payload (a path MTU probe) it must be exactly the segment's size.
  bool fits(std::size_t size) const;

  // add puts a packet of `size` bytes that fits into the batch; the first packet sets the segment.
  // It returns true when the batch is complete and must be sent now: it holds max_packets packets,
  // or this packet is shorter than the segment.
  bool add(std::size_t size);

  // clear empties the batch once it has been sent.
  void clear();

  // empty is true when the batch holds no packet.
  bool empty() const { return packets_ == 0; }
  // bytes is the length of the batch: the segments and the last packet.
  std::size_t bytes() const { return bytes_; }
  // segment is the size of the batch's packets (all but the last); meaningful while not empty.
  std::size_t segment() const { return segment_; }

 private:
  std::size_t max_packets_;
  std::size_t path_max_payload_;
  std::size_t bytes_ = 0;
  std::size_t packets_ = 0;
  std::size_t segment_ = 0;
};

}  // namespace kelvo::net::detail
