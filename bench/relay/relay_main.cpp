// kelvo-relay: the tests' impaired link as a program, for measuring by hand.
//
//   kelvo-relay udp --listen 127.0.0.1:9000 --server 127.0.0.1:7443 --loss 0.01 --delay 25
//       forwards a QUIC client's datagrams to the server and back, impaired;
//   kelvo-relay tun --outer kbo --inner kbi --inner-netns bench --delay 25
//       joins two existing TUN devices (ip tuntap add mode tun), one in this network namespace and
//       one in `bench`, and carries every IP packet between them through the impaired links: TCP
//       and QUIC meet the same loss, delay and rate.
//
// Impairment options apply to both directions; --delay and --jitter are per direction, so the
// round trip gains twice as much. SIGUSR1 switches a blackhole on and off; SIGINT and SIGTERM end
// the relay, which then prints what each direction did.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/udp_relay.h"

namespace {

using kelvo::test::ImpairedLink;
using kelvo::test::Impairment;
using kelvo::test::LinkStats;

void print(const char* direction, const LinkStats& s) {
  std::fprintf(
      stderr,
      "%s: %llu packets, %llu delivered (%llu bytes), %llu lost, %llu blackholed, %llu queue drops, %llu corrupted, "
      "%llu reordered\n",
      direction, (unsigned long long)s.packets, (unsigned long long)s.delivered, (unsigned long long)s.bytes_delivered,
      (unsigned long long)s.lost, (unsigned long long)s.blackholed, (unsigned long long)s.queue_drops,
      (unsigned long long)s.corrupted, (unsigned long long)s.reordered);
}

// open_tun attaches to the existing TUN device `name`, in the network namespace `netns` when one
// is named (the calling thread enters it for the open and comes back).
int open_tun(const std::string& name, const std::string& netns) {
  int home = -1;
  if (!netns.empty()) {
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      std::perror(("entering network namespace " + netns).c_str());
      std::exit(1);
    }
    ::close(target);
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
    std::perror(("attaching to " + name).c_str());
    std::exit(1);
  }
  if (home >= 0) {
    ::setns(home, CLONE_NEWNET);
    ::close(home);
  }
  return fd;
}

// TunBridge carries IP packets between two TUN devices through two impaired links.
class TunBridge {
 public:
  TunBridge(asio::io_context& io, int outer, int inner, std::uint64_t seed, const Impairment& impairment)
      : outer_(io, outer),
        inner_(io, inner),
        to_inner_(io, seed,
                  [this](std::uint32_t, std::span<const std::uint8_t> p) {
                    (void)!::write(inner_.native_handle(), p.data(), p.size());
                  }),
        to_outer_(io, seed ^ 0x9e3779b97f4a7c15ull, [this](std::uint32_t, std::span<const std::uint8_t> p) {
          (void)!::write(outer_.native_handle(), p.data(), p.size());
        }) {
    to_inner_.set(impairment);
    to_outer_.set(impairment);
    pump(outer_, outer_buffer_, to_inner_);
    pump(inner_, inner_buffer_, to_outer_);
  }
  ImpairedLink& to_inner() { return to_inner_; }
  ImpairedLink& to_outer() { return to_outer_; }

 private:
  void pump(asio::posix::stream_descriptor& from, std::vector<std::uint8_t>& buffer, ImpairedLink& link) {
    from.async_read_some(
        asio::buffer(buffer), [this, &from, &buffer, &link](const asio::error_code& ec, std::size_t n) {
          if (ec == asio::error::operation_aborted) return;
          if (!ec)
            link.push(0, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
          pump(from, buffer, link);
        });
  }

  asio::posix::stream_descriptor outer_, inner_;
  std::vector<std::uint8_t> outer_buffer_ = std::vector<std::uint8_t>(65536);
  std::vector<std::uint8_t> inner_buffer_ = std::vector<std::uint8_t>(65536);
  ImpairedLink to_inner_, to_outer_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kelvo-relay: a seeded, impaired network path"};
  app.require_subcommand(1);
  std::uint64_t seed = 1;
  double loss = 0, burst_loss = 0, burst_length = 4, corrupt = 0, reorder = 0, rate_mbit = 0;
  double delay_ms = 0, jitter_ms = 0, queue_kb = 1024;
  for (CLI::App* sub : {app.add_subcommand("udp", "relay UDP datagrams to a server"),
                        app.add_subcommand("tun", "bridge two TUN devices")}) {
    sub->add_option("--seed", seed, "seed of every random choice");
    sub->add_option("--loss", loss, "probability of losing a packet");
    sub->add_option("--burst-loss", burst_loss, "average loss in bursts (Gilbert-Elliott), instead of --loss");
    sub->add_option("--burst-length", burst_length, "mean burst length in packets");
    sub->add_option("--corrupt", corrupt, "probability of changing one byte of a packet");
    sub->add_option("--delay", delay_ms, "one-way delay, ms");
    sub->add_option("--jitter", jitter_ms, "extra one-way delay of up to this, ms");
    sub->add_option("--reorder", reorder, "probability of holding a packet back 5 ms");
    sub->add_option("--rate", rate_mbit, "link rate, Mbit/s (0: unlimited)");
    sub->add_option("--queue", queue_kb, "queue in front of the rate limit, KiB");
  }
  std::string listen = "127.0.0.1:0", server, outer, inner, inner_netns;
  app.get_subcommand("udp")->add_option("--listen", listen, "address to listen on");
  app.get_subcommand("udp")->add_option("--server", server, "server address")->required();
  app.get_subcommand("tun")->add_option("--outer", outer, "TUN device in this namespace")->required();
  app.get_subcommand("tun")->add_option("--inner", inner, "the other TUN device")->required();
  app.get_subcommand("tun")->add_option("--inner-netns", inner_netns, "network namespace of the inner device");
  CLI11_PARSE(app, argc, argv);

  Impairment impairment = burst_loss > 0 ? Impairment::bursty(burst_loss, burst_length) : Impairment{};
  impairment.loss = loss;
  impairment.corrupt = corrupt;
  impairment.delay = std::chrono::microseconds(static_cast<std::int64_t>(delay_ms * 1000));
  impairment.jitter = std::chrono::microseconds(static_cast<std::int64_t>(jitter_ms * 1000));
  impairment.reorder = reorder;
  impairment.rate = static_cast<std::uint64_t>(rate_mbit * 1e6 / 8);
  impairment.queue_bytes = static_cast<std::uint64_t>(queue_kb * 1024);

  asio::io_context signals_io;
  asio::signal_set stop(signals_io, SIGINT, SIGTERM);
  asio::signal_set toggle(signals_io, SIGUSR1);
  ImpairedLink* directions[2] = {nullptr, nullptr};
  const char* names[2] = {"", ""};
  bool dark = false;
  std::function<void()> wait_toggle = [&] {
    toggle.async_wait([&](const asio::error_code& ec, int) {
      if (ec) return;
      dark = !dark;
      for (auto* d : directions) d->set_blackhole(dark);
      std::fprintf(stderr, "blackhole %s\n", dark ? "on" : "off");
      wait_toggle();
    });
  };
  stop.async_wait([&](const asio::error_code&, int) { toggle.cancel(); });

  if (app.got_subcommand("udp")) {
    auto relay = kelvo::test::UdpRelay::start(
        server, {.seed = seed,
                 .to_server = impairment,
                 .to_client = impairment,
                 .bind = listen.substr(0, listen.rfind(':')),
                 .port = static_cast<std::uint16_t>(std::stoul(listen.substr(listen.rfind(':') + 1)))});
    directions[0] = &relay->to_server();
    directions[1] = &relay->to_client();
    names[0] = "to server";
    names[1] = "to client";
    std::printf("relaying %s -> %s\n", relay->address().c_str(), server.c_str());
    std::fflush(stdout);
    wait_toggle();
    signals_io.run();
    print(names[0], directions[0]->stats());
    print(names[1], directions[1]->stats());
    return 0;
  }

  asio::io_context io;
  TunBridge bridge(io, open_tun(outer, ""), open_tun(inner, inner_netns), seed, impairment);
  directions[0] = &bridge.to_inner();
  directions[1] = &bridge.to_outer();
  std::thread worker([&io] { io.run(); });
  std::printf("bridging %s <-> %s\n", outer.c_str(), inner.c_str());
  std::fflush(stdout);
  wait_toggle();
  signals_io.run();
  io.stop();
  worker.join();
  print("outer to inner", directions[0]->stats());
  print("inner to outer", directions[1]->stats());
  return 0;
}
