/*
 * Decides, from packet sizes alone, when consecutive packets may share one segmented send and when
 * that send must go out.
 */
#include "core/net/gso_batch.h"

#include <algorithm>

namespace kelvo::net::detail {

std::size_t GsoBatch::max_packets(std::size_t send_quantum, std::size_t max_payload) {
  // E.g. quantum 30000, payload 1452: 20 packets; MAX_BYTES allows 44, so 20 it is.
  std::size_t packets = std::max<std::size_t>(1, send_quantum / max_payload);
  return std::min({packets, MAX_PACKETS, std::max<std::size_t>(1, MAX_BYTES / max_payload)});
}

GsoBatch::GsoBatch(std::size_t max_packets, std::size_t path_max_payload)
    : max_packets_(std::max<std::size_t>(1, max_packets)), path_max_payload_(path_max_payload) {}

bool GsoBatch::fits(std::size_t size) const {
  if (packets_ == 0) return true;
  // Above the confirmed path payload, only exact repeats join.
  return size <= segment_ && (segment_ <= path_max_payload_ || size == segment_);
}

bool GsoBatch::add(std::size_t size) {
  if (packets_ == 0) segment_ = size;
  bytes_ += size;
  ++packets_;
  // A shorter packet must be last, so it ends the batch.
  return packets_ == max_packets_ || size < segment_;
}

void GsoBatch::clear() {
  bytes_ = 0;
  packets_ = 0;
}

}  // namespace kelvo::net::detail
