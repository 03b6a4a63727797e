/*
 * Implements a seeded, impaired one-way link. push copies the settings under the mutex, takes a
 * fixed set of random draws for each packet, and decides whether to drop it, corrupt it and when
 * to release it. A packet then either goes straight to the delivery function or waits in a heap
 * ordered by release time and sequence. arm_timer keeps one timer aimed at the earliest held
 * packet, and on_timer delivers whatever is due. The generator, chain state, heap and timer are
 * only used from push and the timer handler; the mutex covers the settings, the blackhole and the
 * counters.
 */
#include "tests/support/impaired_link.h"

#include <algorithm>

namespace kelvo::test {

Impairment Impairment::bursty(double average_loss, double mean_burst) {
  // The chain spends burst_enter / (burst_enter + burst_exit) of the packets in the bad state.
  Impairment i;
  // A mean_burst below 1 is raised to 1, so burst_exit stays within 0..1.
  i.burst_exit = 1.0 / std::max(1.0, mean_burst);
  // Example: bursty(0.30, 4) gives exit 0.25 and enter 0.25*0.3/0.7 ≈ 0.107, so the bad share is
  // 0.107/0.357 = 0.30.
  i.burst_enter = average_loss >= 1 ? 1 : i.burst_exit * average_loss / (1 - average_loss);
  i.burst_loss = 1;
  return i;
}

ImpairedLink::ImpairedLink(asio::io_context& io, std::uint64_t seed, Deliver deliver)
    : timer_(io), deliver_(std::move(deliver)), random_(seed) {}

void ImpairedLink::set(const Impairment& impairment) {
  std::lock_guard lock(mutex_);
  impairment_ = impairment;
}

Impairment ImpairedLink::impairment() const {
  std::lock_guard lock(mutex_);
  return impairment_;
}

void ImpairedLink::blackhole_for(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  blackhole_until_ = Clock::now() + duration;
}

void ImpairedLink::set_blackhole(bool on) {
  std::lock_guard lock(mutex_);
  blackhole_on_ = on;
  if (!on) blackhole_until_ = {};
}

LinkStats ImpairedLink::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool ImpairedLink::chance(double probability) {
  if (probability <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(random_) < probability;
}

bool ImpairedLink::lost_by_chain(const Impairment& impairment) {
  // Draw the state change and the loss for every packet, so that the sequence of draws depends on
  // the packet count alone, not on which branch was taken before.
  const bool enter = chance(impairment.burst_enter);
  const bool exit = chance(impairment.burst_exit);
  // In the bad state the chain stays unless exit was drawn; in the good state it moves only if
  // enter was drawn.
  bad_state_ = bad_state_ ? !exit : enter;
  return chance(bad_state_ ? impairment.burst_loss : impairment.loss);
}

void ImpairedLink::push(std::uint32_t flow, std::vector<std::uint8_t> packet) {
  const auto now = Clock::now();
  Impairment impairment;
  bool blackholed;
  {
    std::lock_guard lock(mutex_);
    impairment = impairment_;
    blackholed = blackhole_on_ || now < blackhole_until_;
    ++stats_.packets;
  }
  // Every packet takes the same number of draws whatever happens to it.
  const bool lost = lost_by_chain(impairment);
  const bool corrupt = chance(impairment.corrupt);
  // These draws happen even when the packet is dropped, so later packets see the same random
  // values.
  const auto corrupt_at = random_();
  const auto corrupt_xor = static_cast<std::uint8_t>(1 + random_() % 255);
  const bool reorder = chance(impairment.reorder);
  const auto jitter_draw = random_();

  auto count = [this](std::uint64_t LinkStats::*counter) {
    std::lock_guard lock(mutex_);
    ++(stats_.*counter);
  };
  if (blackholed) return count(&LinkStats::blackholed);
  if (lost) return count(&LinkStats::lost);

  auto depart = now;
  if (impairment.rate > 0) {
    const auto start = std::max(now, link_free_at_);
    // The backlog in bytes is the time until the link is free times the rate. For example, 5 ms at
    // 1,000,000 B/s is 5,000 bytes.
    const double queued = std::chrono::duration<double>(start - now).count() * static_cast<double>(impairment.rate);
    if (queued + static_cast<double>(packet.size()) > static_cast<double>(impairment.queue_bytes))
      return count(&LinkStats::queue_drops);
    const auto serialise =
        std::chrono::duration<double>(static_cast<double>(packet.size()) / static_cast<double>(impairment.rate));
    // link_free_at_ advances only for accepted packets, so queue drops do not use up link time.
    link_free_at_ = start + std::chrono::duration_cast<Clock::duration>(serialise);
    depart = link_free_at_;
  }
  if (corrupt && !packet.empty()) {
    // corrupt_xor is between 1 and 255, so the chosen byte always changes.
    packet[corrupt_at % packet.size()] ^= corrupt_xor;
    count(&LinkStats::corrupted);
  }

  auto release = depart + impairment.delay;
  if (impairment.jitter.count() > 0)
    release += std::chrono::microseconds(static_cast<std::int64_t>(jitter_draw % (impairment.jitter.count() + 1)));
  if (reorder) {
    release += impairment.reorder_delay;
    count(&LinkStats::reordered);
  } else {
    // A packet that is not reordered cannot leave before the previous one that was not reordered.
    // Held-back packets skip this step and leave last_release_ unchanged.
    release = std::max(release, last_release_);
    last_release_ = release;
  }

  // Delivering at once only when nothing is held keeps this packet from overtaking earlier ones
  // still in the heap.
  if (release <= now && held_.empty()) return deliver(flow, packet);
  held_.push(Held{release, sequence_++, flow, std::move(packet)});
  arm_timer();
}

void ImpairedLink::deliver(std::uint32_t flow, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    ++stats_.delivered;
    stats_.bytes_delivered += bytes.size();
  }
  deliver_(flow, bytes);
}

void ImpairedLink::arm_timer() {
  if (held_.empty()) return;
  const auto next = held_.top().release;
  // A wait that is already set for the same or an earlier time is enough, because its handler
  // re-arms after it fires.
  if (armed_for_ && *armed_for_ <= next) return;
  armed_for_ = next;
  timer_.expires_at(next);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;  // re-armed earlier, or the link is going away
    armed_for_.reset();
    on_timer();
  });
}

void ImpairedLink::on_timer() {
  const auto now = Clock::now();
  while (!held_.empty() && held_.top().release <= now) {
    // priority_queue::top is const; the bytes are moved out of a copy-free pop.
    Held next = std::move(const_cast<Held&>(held_.top()));
    held_.pop();
    deliver(next.flow, next.bytes);
  }
  // Re-arms for the earliest packet still held, if there is one.
  arm_timer();
}

}  // namespace kelvo::test
