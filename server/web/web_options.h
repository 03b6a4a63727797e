// WebOptions: how the server's HTTPS face listens, which host names it answers for, and the
// limits it keeps. `kelvo-server serve` fills them from its command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvo::server::web {

struct WebOptions {
  // host is an IP literal ("::" listens on every address, IPv6 and IPv4); port 0 picks a free one.
  std::string host = "::";
  std::uint16_t port = 8443;
  std::filesystem::path certificate_file, key_file;
  // The host names (optionally with a port) below which transfer pages and buckets answer:
  // <handle>.<page_domain> and <bucket>.<s3_domain>.
  std::string page_domain = "transfer.kelvo.ch";
  std::string s3_domain = "s3.kelvo.ch";
  // Transfer pages: the largest file a visitor may send, what one page may receive per day, and
  // how many files one address may send per minute.
  std::uint64_t max_page_file_bytes = 2ull << 30;
  std::uint64_t max_page_day_bytes = 10ull << 30;
  unsigned page_sends_per_minute = 30;
  // max_receiving is how many files are received at once (each holds a 4 MiB chunk buffer).
  unsigned max_receiving = 8;
  // Connections: in all, per client address, and how long one may stay silent.
  unsigned max_connections = 512;
  unsigned max_connections_per_address = 32;
  unsigned idle_timeout_secs = 30;
};

}  // namespace kelvo::server::web
