// SendBuffer: copied and lent bytes go out in order, and lent bytes are let go once acknowledged.
#include "core/net/stream_buffers.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace kelvo::net::detail {
namespace {

// std::iota on uint8_t counts up and wraps at 256. Neighbouring bytes therefore differ, so a piece
// sent out of order or at a wrong offset fails the comparison.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// unsent_bytes gathers what the buffer would hand to ngtcp2 next.
std::vector<std::uint8_t> unsent_bytes(const SendBuffer& buffer) {
  std::array<ngtcp2_vec, 16> vecs;
  std::vector<std::uint8_t> out;
  // Only the first n entries that gather filled are read; the rest of the array is left
  // uninitialised.
  const std::size_t n = buffer.gather(vecs.data(), vecs.size());
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), vecs[i].base, vecs[i].base + vecs[i].len);
  return out;
}

TEST(SendBuffer, CopiedAndLentBytesGoOutInOrder) {
  SendBuffer buffer;
  const auto head = counting(10, 0);
  auto lent = std::make_shared<std::vector<std::uint8_t>>(counting(100'000, 10));
  const auto tail = counting(5, 200);
  buffer.append(head);
  buffer.append_shared(lent, *lent);
  buffer.append(tail);

  std::vector<std::uint8_t> expected = head;
  expected.insert(expected.end(), lent->begin(), lent->end());
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(unsent_bytes(buffer), expected);
  EXPECT_EQ(buffer.unsent(), expected.size());

  // 50 is the 10 copied bytes plus 40 lent ones. The lent bytes count up from 10, so the next
  // unsent byte is lent value 10 + 40 = 50, which is expected[50].
  buffer.mark_sent(50);  // part way into the lent bytes
  EXPECT_EQ(unsent_bytes(buffer), std::vector<std::uint8_t>(expected.begin() + 50, expected.end()));
}

TEST(SendBuffer, LentBytesAreHeldUntilAcknowledged) {
  SendBuffer buffer;
  auto lent = std::make_shared<std::vector<std::uint8_t>>(counting(1000, 0));
  std::weak_ptr<std::vector<std::uint8_t>> watch = lent;
  buffer.append(counting(10, 0));
  // Once lent is moved in, the buffer holds the only lasting strong reference. watch.lock() yields
  // only a temporary, so watch expiring shows that the buffer let the bytes go.
  buffer.append_shared(std::move(lent), *watch.lock());
  buffer.mark_sent(1010);

  // The two arguments are used here as offset and length. 0..1009 covers the 10 copied bytes and
  // 999 of the 1000 lent ones, and the lent vector must stay alive until its last byte, at offset
  // 1009, is acknowledged.
  buffer.ack(0, 1009);  // all but the last lent byte
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(buffer.unacked(), 1u);
  buffer.ack(1009, 1);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(buffer.unacked(), 0u);
}

// release drops lent bytes that were sent but not acknowledged (40 of 100) along with unsent ones.
// The checks sit inside the scope, so the destructor cannot be what frees them.
TEST(SendBuffer, ReleaseLetsGoOfEverything) {
  auto lent = std::make_shared<std::vector<std::uint8_t>>(counting(100, 0));
  std::weak_ptr<std::vector<std::uint8_t>> watch = lent;
  {
    SendBuffer buffer;
    buffer.append_shared(std::move(lent), *watch.lock());
    buffer.mark_sent(40);
    buffer.release();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(buffer.unacked(), 0u);
    EXPECT_EQ(buffer.unsent(), 0u);
  }
}

}  // namespace
}  // namespace kelvo::net::detail
