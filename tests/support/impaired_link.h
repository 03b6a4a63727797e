// ImpairedLink: one direction of a simulated network path, for tests and benchmarks that need a
// bad network on a machine that has none.
//
// Packets pushed into the link come out of its delivery function later, or never: the link drops
// them at random or in bursts (a Gilbert-Elliott chain), flips one byte of some, delays them by a
// fixed time plus jitter, holds some back so that later ones overtake them, serialises them at a
// rate limit behind a bounded queue, and drops everything while a blackhole is on. Every random
// choice comes from a generator seeded once, so the n-th packet meets the same fate on every run
// with the same seed and settings (which packet is the n-th still depends on the peers' timing).
//
// The link runs on the io_context it is given and never blocks it; settings and the blackhole may
// be changed from any thread while packets flow.
//
//   ImpairedLink link(io, /*seed=*/7, [&](std::uint32_t flow, std::span<const std::uint8_t> bytes) {
//     socket.send_to(asio::buffer(bytes.data(), bytes.size()), peers[flow]);
//   });
//   link.set(Impairment{.loss = 0.02, .delay = 10ms});
//   link.push(0, std::move(datagram));          // on the io_context's thread
//   link.blackhole_for(std::chrono::seconds(2));  // any thread
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <vector>

namespace kelvo::test {

// Impairment is what one direction of the path does to the packets crossing it. The default
// value is a perfect link.
struct Impairment {
  // loss is the probability that a packet is dropped while the burst chain is in its good state.
  double loss = 0;
  // burst_enter and burst_exit are the per-packet probabilities of moving from the good state to
  // the bad one and back; in the bad state packets are dropped with probability burst_loss. With
  // burst_enter 0 the chain never leaves the good state.
  double burst_enter = 0;
  double burst_exit = 1;
  double burst_loss = 1;
  // corrupt is the probability that one byte of a packet, at a random position, is changed.
  double corrupt = 0;
  // delay is added to every packet, plus a uniformly random extra of up to `jitter`. Jitter does
  // not reorder: a packet never leaves before one pushed earlier (unless that one was held back).
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  // reorder is the probability that a packet is held back `reorder_delay` longer than the
  // others, so that packets sent after it arrive first.
  double reorder = 0;
  std::chrono::microseconds reorder_delay{5'000};
  // rate is the link's speed in bytes per second (0: unlimited); packets wait their turn in a
  // queue of at most queue_bytes and are dropped when it is full.
  std::uint64_t rate = 0;
  std::uint64_t queue_bytes = 1 << 20;

  // bursty is loss in bursts averaging `average_loss` overall, each burst `mean_burst` packets
  // long on average (every packet of a burst is lost).
  static Impairment bursty(double average_loss, double mean_burst);
};

// LinkStats count what the link did, since it was made.
struct LinkStats {
  std::uint64_t packets = 0;    // pushed into the link
  std::uint64_t delivered = 0;  // handed to the delivery function
  std::uint64_t lost = 0;       // dropped by random or burst loss
  std::uint64_t blackholed = 0;
  std::uint64_t queue_drops = 0;  // dropped because the rate limit's queue was full
  std::uint64_t corrupted = 0;
  std::uint64_t reordered = 0;
  std::uint64_t bytes_delivered = 0;
};

class ImpairedLink {
 public:
  // Deliver receives each packet that crosses the link, with the flow number it was pushed with.
  using Deliver = std::function<void(std::uint32_t flow, std::span<const std::uint8_t> bytes)>;

  ImpairedLink(asio::io_context& io, std::uint64_t seed, Deliver deliver);
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  // set replaces the impairment; it applies to packets pushed from now on. Any thread.
  void set(const Impairment& impairment);
  Impairment impairment() const;

  // blackhole_for drops every packet pushed during the next `duration`; set_blackhole switches
  // the blackhole on or off until told otherwise. Any thread.
  void blackhole_for(std::chrono::milliseconds duration);
  void set_blackhole(bool on);

  // push hands one packet to the link. Only on the io_context's thread.
  void push(std::uint32_t flow, std::vector<std::uint8_t> packet);

  // stats may be read from any thread.
  LinkStats stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point release;
    std::uint64_t sequence;  // keeps packets released at the same time in the order pushed
    std::uint32_t flow;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Held& other) const {
      return release != other.release ? release > other.release : sequence > other.sequence;
    }
  };

  bool chance(double probability);
  bool lost_by_chain(const Impairment& impairment);
  void deliver(std::uint32_t flow, std::span<const std::uint8_t> bytes);
  void arm_timer();
  void on_timer();

  asio::steady_timer timer_;
  Deliver deliver_;
  std::mt19937_64 random_;
  bool bad_state_ = false;
  Clock::time_point link_free_at_{};  // when the rate-limited link has sent everything queued
  Clock::time_point last_release_{};  // the latest release of a packet kept in order
  std::uint64_t sequence_ = 0;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::optional<Clock::time_point> armed_for_;

  mutable std::mutex mutex_;  // guards the settings, the blackhole and the counters
  Impairment impairment_;
  bool blackhole_on_ = false;
  Clock::time_point blackhole_until_{};
  LinkStats stats_;
};

}  // namespace kelvo::test
