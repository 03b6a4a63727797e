/*
 * Forwards UDP datagrams between clients and one server through two ImpairedLinks, on an
 * io_context run by the relay's own thread. Datagrams arriving on the listening socket are
 * assigned a flow by sender address, and each flow owns a socket connected to the server. Packets
 * pushed into to_server_ leave through that flow's socket. Server replies read from it pass
 * through to_client_ and are sent back to the client from the listening socket. Each receive
 * re-arms itself after every datagram until the io_context stops.
 */
#include "tests/support/udp_relay.h"

#include <sys/socket.h>

#include <stdexcept>

namespace kelvo::test {
namespace {

// At least the largest UDP payload, so no datagram is cut short on receive.
constexpr std::size_t MAX_DATAGRAM = 65536;
// 8 << 20 is 8 MiB, asked for both the receive and the send buffer.
constexpr int SOCKET_BUFFER = 8 << 20;

// tune makes a socket non-blocking with large buffers, so that the kernel drops nothing
// the relay did not decide to drop. Beyond the system's limit the forcing options need
// privileges; without them the plain options give what the system allows.
void tune(asio::ip::udp::socket& socket) {
  socket.non_blocking(true);
  const int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &SOCKET_BUFFER, sizeof SOCKET_BUFFER) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &SOCKET_BUFFER, sizeof SOCKET_BUFFER) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
}

asio::ip::udp::endpoint parse_endpoint(const std::string& text) {
  // rfind takes the last colon, so "[::1]:4433" splits at the port's colon and not inside the IPv6
  // address; the brackets are stripped below.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("relay: no port in " + text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("relay: not a numeric address: " + host);
  // std::stoul throws its own exception for a port that is not a number.
  return {address, static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

}  // namespace

std::unique_ptr<UdpRelay> UdpRelay::start(const std::string& server, RelayOptions options) {
  return start(parse_endpoint(server), std::move(options));
}

std::unique_ptr<UdpRelay> UdpRelay::start(const asio::ip::udp::endpoint& server, RelayOptions options) {
  std::unique_ptr<UdpRelay> relay(new UdpRelay(server, std::move(options)));
  // The first receive is queued before the thread starts, so run() has work and does not return at
  // once.
  relay->receive_downstream();
  // The raw pointer is enough because the destructor joins this thread before the relay goes.
  relay->thread_ = std::thread([r = relay.get()] { r->io_.run(); });
  return relay;
}

UdpRelay::UdpRelay(asio::ip::udp::endpoint server, RelayOptions options)
    : server_(server), downstream_(io_), buffer_(MAX_DATAGRAM) {
  // With port 0 the kernel picks a free port, read back into listen_address_ after bind.
  const asio::ip::udp::endpoint local(asio::ip::make_address(options.bind), options.port);
  downstream_.open(local.protocol());
  downstream_.bind(local);
  tune(downstream_);
  listen_address_ = downstream_.local_endpoint();

  // Two generators from one seed: the directions' fates do not depend on each other's traffic.
  std::seed_seq seeds{options.seed, std::uint64_t{0x5eed}};
  std::uint64_t derived[2];
  std::uint32_t words[4];
  // The seed sequence yields four 32-bit words, paired into two 64-bit seeds: words 0 and 1 for
  // to_server_, words 2 and 3 for to_client_.
  seeds.generate(std::begin(words), std::end(words));
  derived[0] = (std::uint64_t{words[0]} << 32) | words[1];
  derived[1] = (std::uint64_t{words[2]} << 32) | words[3];

  to_server_ =
      std::make_unique<ImpairedLink>(io_, derived[0], [this](std::uint32_t flow, std::span<const std::uint8_t> bytes) {
        asio::error_code ignored;  // a full socket buffer is one more lost packet
        // flows_[flow] exists here because flow numbers come only from flow_of, which stores the
        // Flow before any packet with that number is pushed.
        flows_[flow]->upstream.send(asio::buffer(bytes.data(), bytes.size()), 0, ignored);
      });
  to_client_ =
      std::make_unique<ImpairedLink>(io_, derived[1], [this](std::uint32_t flow, std::span<const std::uint8_t> bytes) {
        asio::error_code ignored;
        // Replies go out from the listening socket, so the client sees them come from the relay's
        // address.
        downstream_.send_to(asio::buffer(bytes.data(), bytes.size()), flows_[flow]->client, 0, ignored);
      });
  to_server_->set(options.to_server);
  to_client_->set(options.to_client);
}

UdpRelay::~UdpRelay() {
  // Joining after stop means no handler is still running while the links and sockets are
  // destroyed.
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // The links' timers and the sockets go with the stopped io_context's objects, in this order.
  to_server_.reset();
  to_client_.reset();
}

std::string UdpRelay::address() const {
  const auto a = listen_address_.address();
  // IPv6 gets brackets, e.g. ::1 on port 4433 gives "[::1]:4433", which parse_endpoint accepts.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(listen_address_.port());
}

void UdpRelay::set(const Impairment& impairment) {
  to_server_->set(impairment);
  to_client_->set(impairment);
}

void UdpRelay::blackhole_for(std::chrono::milliseconds duration) {
  to_server_->blackhole_for(duration);
  to_client_->blackhole_for(duration);
}

void UdpRelay::set_blackhole(bool on) {
  to_server_->set_blackhole(on);
  to_client_->set_blackhole(on);
}

// Atomic so a test thread can read it while the io thread adds flows.
std::size_t UdpRelay::flows() const { return flow_count_.load(); }

void UdpRelay::receive_downstream() {
  downstream_.async_receive_from(asio::buffer(buffer_), sender_, [this](const asio::error_code& ec, std::size_t n) {
    // Only cancellation ends the loop; other errors drop that datagram and receive again.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // sender_ and buffer_ are shared, which works because one receive is outstanding at a time
      // and the bytes are copied out before the next.
      const std::uint32_t flow = flow_of(sender_);
      to_server_->push(flow,
                       std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    receive_downstream();
  });
}

void UdpRelay::receive_upstream(std::uint32_t flow) {
  // The reference stays valid as flows_ grows, since each Flow lives behind its own unique_ptr.
  Flow& f = *flows_[flow];
  f.upstream.async_receive(asio::buffer(f.buffer), [this, flow](const asio::error_code& ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    // An ICMP "port unreachable" from a server that is not there yet shows up as an error here;
    // it ends nothing.
    if (!ec) {
      const auto& buffer = flows_[flow]->buffer;
      to_client_->push(flow,
                       std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    receive_upstream(flow);
  });
}

std::uint32_t UdpRelay::flow_of(const asio::ip::udp::endpoint& client) {
  // A known address keeps its number; a new one gets the next index, e.g. the third distinct
  // client becomes flow 2.
  if (auto it = flow_numbers_.find(client); it != flow_numbers_.end()) return it->second;
  auto flow = std::make_unique<Flow>(Flow{client, asio::ip::udp::socket(io_), std::vector<std::uint8_t>(MAX_DATAGRAM)});
  flow->upstream.open(server_.protocol());
  // Connecting fixes the peer, so send needs no address and this socket takes datagrams only from
  // the server.
  flow->upstream.connect(server_);
  tune(flow->upstream);
  const auto number = static_cast<std::uint32_t>(flows_.size());
  flows_.push_back(std::move(flow));
  flow_numbers_.emplace(client, number);
  flow_count_ = flows_.size();
  // Reading server replies for the flow starts as soon as it exists.
  receive_upstream(number);
  return number;
}

}  // namespace kelvo::test
