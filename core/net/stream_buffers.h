// SendBuffer and ReceiveBuffer: the bytes a QUIC stream holds on each side.
//
// A SendBuffer keeps what the application wrote until the peer acknowledged it, because ngtcp2
// points into these bytes for retransmission: the blocks never move or grow in place once
// written. Large writes can lend their bytes instead of copying them, with an owner that keeps
// them alive as long as the buffer needs them. A ReceiveBuffer keeps what arrived until the application read it. Both
// are bounded by their users (the write window and the receive window), not here.
//
//   SendBuffer out; out.append(bytes); out.append_shared(owner, lent);
//   n = out.gather(vecs, 16); ...; out.mark_sent(k); out.ack(0, k);
//   ReceiveBuffer in; in.append(data); in.read(destination);
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace kelvo::net::detail {

// BLOCK_SIZE is the capacity of one buffer block: memory is taken and given back in these units.
inline constexpr std::size_t BLOCK_SIZE = 64 * 1024;

// Blocks are recycled through a small per-thread pool (the io thread's), so a bulk transfer does
// not pay for allocating and faulting in fresh pages for every block. At most POOLED_BLOCKS are
// kept (4 MiB).
inline constexpr std::size_t POOLED_BLOCKS = 64;

inline std::vector<std::vector<std::uint8_t>>& block_pool() {
  thread_local std::vector<std::vector<std::uint8_t>> pool;
  return pool;
}

inline std::vector<std::uint8_t> take_block() {
  auto& pool = block_pool();
  if (pool.empty()) {
    std::vector<std::uint8_t> block;
    block.reserve(BLOCK_SIZE);
    return block;
  }
  std::vector<std::uint8_t> block = std::move(pool.back());
  pool.pop_back();
  return block;
}

inline void give_back(std::vector<std::uint8_t>&& block) {
  auto& pool = block_pool();
  if (pool.size() < POOLED_BLOCKS && block.capacity() == BLOCK_SIZE) {
    block.clear();
    pool.push_back(std::move(block));
  }
}

// BlockQueue is a deque of blocks that hands its blocks back to the pool.
class BlockQueue {
 public:
  BlockQueue() = default;
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;
  ~BlockQueue() { clear(); }

  bool empty() const { return blocks_.empty(); }
  std::size_t size() const { return blocks_.size(); }
  std::vector<std::uint8_t>& front() { return blocks_.front(); }
  const std::vector<std::uint8_t>& front() const { return blocks_.front(); }
  std::vector<std::uint8_t>& back() { return blocks_.back(); }
  auto begin() const { return blocks_.begin(); }
  auto end() const { return blocks_.end(); }
  void push_back() { blocks_.push_back(take_block()); }
  void pop_front() {
    give_back(std::move(blocks_.front()));
    blocks_.pop_front();
  }
  void clear() {
    while (!blocks_.empty()) pop_front();
  }

 private:
  std::deque<std::vector<std::uint8_t>> blocks_;
};

class SendBuffer {
 public:
  SendBuffer() = default;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  ~SendBuffer() { release(); }

  // append copies `data` after the bytes already held.
  void append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      if (segments_.empty() || !segments_.back().has_room()) segments_.push_back(Segment::owned());
      auto& tail = segments_.back().block;
      std::size_t n = std::min(data.size(), tail.capacity() - tail.size());
      tail.insert(tail.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      end_ += n;
    }
  }

  // append_shared holds `data` after the bytes already held without copying it; `owner` keeps
  // those bytes alive until they are acknowledged or released.
  void append_shared(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    segments_.push_back(Segment{{}, std::move(owner), data});
    end_ += data.size();
  }

  // unacked is the number of bytes held: written by the application, not yet acknowledged.
  std::uint64_t unacked() const { return end_ - acked_; }
  // unsent is the number of bytes not yet handed to ngtcp2.
  std::uint64_t unsent() const { return end_ - sent_; }

  // gather describes up to `max` pieces of the unsent bytes in `vecs`; returns the count.
  std::size_t gather(ngtcp2_vec* vecs, std::size_t max) const {
    std::size_t count = 0;
    std::uint64_t offset = base_;
    for (const auto& segment : segments_) {
      if (count == max) break;
      const auto bytes = segment.bytes();
      std::uint64_t segment_end = offset + bytes.size();
      if (segment_end > sent_) {
        std::size_t skip = sent_ > offset ? static_cast<std::size_t>(sent_ - offset) : 0;
        vecs[count].base = const_cast<std::uint8_t*>(bytes.data()) + skip;
        vecs[count].len = bytes.size() - skip;
        ++count;
      }
      offset = segment_end;
    }
    return count;
  }

  // mark_sent records that ngtcp2 took `n` more bytes.
  void mark_sent(std::uint64_t n) { sent_ += n; }

  // ack records that the peer acknowledged everything below offset + length, and frees whole
  // segments below that.
  void ack(std::uint64_t offset, std::uint64_t length) {
    acked_ = std::max(acked_, std::min(offset + length, sent_));
    while (!segments_.empty() && base_ + segments_.front().bytes().size() <= acked_) {
      base_ += segments_.front().bytes().size();
      pop_front();
    }
  }

  // release frees everything once ngtcp2 no longer points into it (the stream is gone).
  void release() {
    while (!segments_.empty()) pop_front();
    base_ = acked_ = sent_ = end_;
  }

 private:
  // Segment is a run of bytes: an owned block that appends fill, or bytes lent with their owner.
  struct Segment {
    std::vector<std::uint8_t> block;
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> lent;

    static Segment owned() { return Segment{take_block(), nullptr, {}}; }
    bool has_room() const { return !owner && block.size() < block.capacity(); }
    std::span<const std::uint8_t> bytes() const { return owner ? lent : std::span<const std::uint8_t>(block); }
  };

  void pop_front() {
    if (!segments_.front().owner) give_back(std::move(segments_.front().block));
    segments_.pop_front();
  }

  std::deque<Segment> segments_;
  std::uint64_t base_ = 0;   // stream offset of the first held byte
  std::uint64_t acked_ = 0;  // everything below was acknowledged
  std::uint64_t sent_ = 0;   // everything below was handed to ngtcp2
  std::uint64_t end_ = 0;    // offset after the last byte written
};

class ReceiveBuffer {
 public:
  void append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) blocks_.push_back();
      auto& tail = blocks_.back();
      std::size_t n = std::min(data.size(), tail.capacity() - tail.size());
      tail.insert(tail.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      data = data.subspan(n);
      size_ += n;
    }
  }

  // size is the number of bytes waiting to be read.
  std::size_t size() const { return size_; }

  // read moves up to destination.size() bytes out; returns how many.
  std::size_t read(std::span<std::uint8_t> destination) {
    std::size_t copied = 0;
    while (copied < destination.size() && !blocks_.empty()) {
      auto& front = blocks_.front();
      std::size_t n = std::min(destination.size() - copied, front.size() - front_offset_);
      std::memcpy(destination.data() + copied, front.data() + front_offset_, n);
      copied += n;
      front_offset_ += n;
      if (front_offset_ == front.size()) {
        blocks_.pop_front();
        front_offset_ = 0;
      }
    }
    size_ -= copied;
    return copied;
  }

  // peek copies up to destination.size() bytes from the front without reading them; returns how
  // many.
  std::size_t peek(std::span<std::uint8_t> destination) const {
    std::size_t copied = 0;
    std::size_t offset = front_offset_;
    for (const auto& block : blocks_) {
      if (copied == destination.size()) break;
      std::size_t n = std::min(destination.size() - copied, block.size() - offset);
      std::memcpy(destination.data() + copied, block.data() + offset, n);
      copied += n;
      offset = 0;
    }
    return copied;
  }

  // clear drops everything; returns how many bytes were dropped.
  std::size_t clear() {
    std::size_t dropped = size_;
    blocks_.clear();
    front_offset_ = 0;
    size_ = 0;
    return dropped;
  }

 private:
  BlockQueue blocks_;
  std::size_t front_offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kelvo::net::detail
