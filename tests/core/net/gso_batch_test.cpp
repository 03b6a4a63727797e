/*
 * Tests GsoBatch, which groups outgoing packets into one send with a shared segment size. replay
 * drives a batch the way the send path does, and the cases fix when a packet joins, ends or starts
 * a batch and how probes above the path's payload are handled. They also check how max_packets
 * follows the send quantum within its bounds.
 */
#include "core/net/gso_batch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace kelvo::net::detail {
namespace {

// Send is one sendmsg: the batch's length and its segment size.
struct Send {
  std::size_t bytes;
  std::size_t segment;
  friend bool operator==(const Send&, const Send&) = default;
};

// Lets gtest show a Send as {bytes, segment} when a comparison fails.
void PrintTo(const Send& send, std::ostream* out) { *out << "{" << send.bytes << ", " << send.segment << "}"; }

// replay writes packets of `sizes` as the connection's send path does and returns its sends: a
// packet that does not fit sends the batch before it, a complete batch goes at once, and what is
// left goes when there is nothing more to write.
std::vector<Send> replay(GsoBatch batch, const std::vector<std::size_t>& sizes) {
  std::vector<Send> sends;
  for (std::size_t size : sizes) {
    if (!batch.fits(size)) {
      sends.push_back({batch.bytes(), batch.segment()});
      batch.clear();
    }
    // add returns true once the batch is full: with a limit of 3, three 1200-byte packets go as
    // {3600, 1200} before the fourth arrives.
    if (batch.add(size)) {
      sends.push_back({batch.bytes(), batch.segment()});
      batch.clear();
    }
  }
  if (!batch.empty()) sends.push_back({batch.bytes(), batch.segment()});
  return sends;
}

struct BatchCase {
  const char* name;
  std::size_t max_packets;
  std::size_t path_max_payload;
  std::vector<std::size_t> sizes;
  std::vector<Send> sends;
};

TEST(GsoBatch, PacketsShareASendWhileTheRuleAllows) {
  // A packet up to the segment size joins, and a shorter one closes the batch: 1200, 1200, 800
  // gives {3200, 1200}. A longer one starts a new batch: 1201 after 1200. A packet above the
  // path's payload is a probe: 1452 after 1452 joins, but 1200 after a 1452 probe goes alone.
  const BatchCase cases[] = {
      {"nothing written", 8, 1452, {}, {}},
      {"one packet", 8, 1452, {1452}, {{1452, 1452}}},
      {"equal packets up to the limit", 3, 1452, {1200, 1200, 1200, 1200}, {{3600, 1200}, {1200, 1200}}},
      {"a batch of one", 1, 1452, {1200, 1200}, {{1200, 1200}, {1200, 1200}}},
      {"a shorter packet ends the batch", 8, 1452, {1200, 1200, 800, 1200}, {{3200, 1200}, {1200, 1200}}},
      {"one byte shorter ends the batch", 8, 1452, {1200, 1199, 1200}, {{2399, 1200}, {1200, 1200}}},
      {"one byte longer starts a batch", 8, 1452, {1200, 1201}, {{1200, 1200}, {1201, 1201}}},
      {"a longer packet starts a batch", 8, 1452, {800, 1452, 1452}, {{800, 800}, {2904, 1452}}},
      {"segment at the path's payload takes a shorter last packet", 8, 1200, {1200, 1000}, {{2200, 1200}}},
      {"packets of a probe's size join it", 8, 1200, {1452, 1452}, {{2904, 1452}}},
      {"a shorter packet never follows a probe", 8, 1200, {1452, 1200}, {{1452, 1452}, {1200, 1200}}},
      {"one byte above the path's payload is a probe", 8, 1200, {1201, 1200}, {{1201, 1201}, {1200, 1200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(GsoBatch(c.max_packets, c.path_max_payload), c.sizes), c.sends);
  }
}

struct MaxPacketsCase {
  const char* name;
  std::size_t send_quantum;
  std::size_t max_payload;
  std::size_t max_packets;
};

TEST(GsoBatch, MaxPacketsFollowsTheSendQuantumWithinTheBounds) {
  // The count is the quantum divided by the payload, at least 1, and capped by MAX_BYTES and
  // MAX_PACKETS. So 2903/1452 gives 1, 2904/1452 gives 2, and a 70000-byte packet still gets 1.
  const MaxPacketsCase cases[] = {
      {"quantum below one packet", 1000, 1452, 1},
      {"quantum one byte short of two packets", 2903, 1452, 1},
      {"quantum of exactly two packets", 2904, 1452, 2},
      {"bounded by MAX_BYTES", 1 << 20, 1452, GsoBatch::MAX_BYTES / 1452},
      {"bounded by MAX_PACKETS", 1 << 20, 1000, GsoBatch::MAX_PACKETS},
      {"loopback packets", 1 << 20, 16384, 3},
      {"a packet above MAX_BYTES still goes", 1 << 20, 70000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GsoBatch::max_packets(c.send_quantum, c.max_payload), c.max_packets);
  }
}

}  // namespace
}  // namespace kelvo::net::detail
