// Settings of the QUIC transport: what a client endpoint and a server listener are built with,
// and the transport's own error type for everything that is not a stream operation.
//
//   net::ClientOptions options;                 // the product's values
//   options.extra_ca_pem = test_ca.pem;         // tests trust their throwaway CA explicitly
//   auto endpoint = net::client_endpoint(options);
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::net {

// ALPN is the one application protocol identifier the client offers and the server accepts.
inline constexpr std::string_view ALPN = "kelvo/0";

// CongestionControl names ngtcp2's congestion controllers that we offer.
enum class CongestionControl { Cubic, Bbr2 };

// TransportOptions are the settings both sides share. ClientOptions and ServerOptions extend them,
// so callers set them directly: options.idle_timeout.
struct TransportOptions {
  // idle_timeout closes a connection that has heard nothing for this long (the smaller of the two
  // sides' values applies).
  std::chrono::milliseconds idle_timeout{30'000};
  // handshake_timeout gives up a connection attempt that has not completed its handshake.
  std::chrono::milliseconds handshake_timeout{10'000};
  // stream_window is the receive window of each stream: what a peer may send ahead of the
  // application's reading, and so the most a stream buffers. It holds one 4 MiB chunk, its header
  // and a small frame.
  std::uint64_t stream_window = 6 * 1024 * 1024;
  // connection_window bounds the bytes buffered across all streams of a connection: 16 chunk
  // streams in flight at once.
  std::uint64_t connection_window = 96 * 1024 * 1024;
  // send_buffer is how many bytes a stream holds for sending (written but not yet acknowledged)
  // before a writer waits.
  std::size_t send_buffer = 4 * 1024 * 1024;
  // congestion_control is the controller. BBRv2, because a loss-based controller collapses on
  // lossy paths: through bench/relay at 1 % loss and 20 ms round trip, CUBIC moved about 1 MB/s
  // where BBRv2 kept about 50 MB/s; on a clean path the two are alike (bench/net).
  CongestionControl congestion_control = CongestionControl::Bbr2;
  // loopback_udp_payload is the UDP payload size used towards a loopback peer, where path MTU
  // discovery would stop at 1452 bytes; 0 keeps ngtcp2's standard sizing.
  std::size_t loopback_udp_payload = 16384;
};

// ClientOptions configure client_endpoint().
struct ClientOptions : TransportOptions {
  // keep_alive sends a keep-alive packet when the connection has been silent this long; zero turns
  // keep-alives off.
  std::chrono::milliseconds keep_alive{10'000};
  // extra_ca_pem holds PEM certificates trusted in addition to the built-in roots and to the file
  // named by KELVO_EXTRA_CA_CERTS. Verification itself cannot be turned off.
  std::string extra_ca_pem;
  // alpn is the application protocol offered; only tests change it.
  std::string alpn{ALPN};
  // local_address is the address the socket binds to; unset, the IPv6 wildcard (dual-stack).
  // Tests and benchmarks use it to speak from several loopback addresses.
  std::optional<asio::ip::address> local_address;
};

// ServerOptions configure listen().
struct ServerOptions : TransportOptions {
  // certificate_file and key_file are the PEM files of the server's certificate chain and key.
  std::string certificate_file;
  std::string key_file;
  // max_connections bounds the connections served at once; further clients are refused.
  std::size_t max_connections = 256;
  // max_streams bounds the streams a client may have open at once on one connection.
  std::uint64_t max_streams = 64;
  // validate_addresses answers a client's first Initial with a Retry carrying a token bound to
  // its address: only a client that receives at the address it claims gets any state, so a flood
  // of forged Initials costs one small packet each and spoofed addresses fill no quota.
  bool validate_addresses = true;
  // max_connections_per_address and max_handshakes_per_address bound what one client address
  // (an IPv4 address, or an IPv6 /64, which one subscriber usually holds whole) may hold: all
  // its connections, and those still in their handshake, which cost the most.
  std::size_t max_connections_per_address = 32;
  std::size_t max_handshakes_per_address = 8;
  // first_connection_window, when not zero, is the connection window until the application
  // opens the full one (Connection::open_full_window): what a client that has not yet proved who
  // it is may make the server buffer.
  std::uint64_t first_connection_window = 0;
  // keep_alive, as for the client; off by default on the server.
  std::chrono::milliseconds keep_alive{0};
  // alpn is the application protocol the server requires; only tests change it, and an empty
  // value makes a server that negotiates no protocol at all.
  std::string alpn{ALPN};
};

// TransportError is the failure of an endpoint, a connection or a listener, as a finished text
// ("server certificate does not match the name example.org", "idle timeout", ...).
struct TransportError {
  std::string text;
};

// to_string returns the error's text.
inline std::string to_string(const TransportError& error) { return error.text; }

}  // namespace kelvo::net
