// What the benchmarks share: a clock reading, a stop for a failed call, a sign-in, and seeded random
// files.
//
//   const auto start = Clock::now();
//   must(net::block_on(connection->put_file(file, "bench/blob", nullptr)));
//   std::printf("%.2f s\n", seconds_since(start));
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <string>

#include "core/client/client.h"
#include "core/connection/kelvo_error.h"
#include "core/net/client_endpoint.h"

namespace kelvo::bench {

using Clock = std::chrono::steady_clock;

// seconds_since is the time from `t` to now.
inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// must is the value of `r`, or ends the benchmark with its error: a run with a failed call
// measures nothing.
template <typename T>
T must(KelvoResult<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// sign_in opens a session with a password at `address`, whose certificate names `name` (a server
// behind the relay sits at an address its certificate does not name).
inline asio::awaitable<KelvoResult<std::shared_ptr<KelvoClient>>> sign_in(asio::ip::udp::endpoint address,
                                                                          std::string name, std::string email,
                                                                          std::string password,
                                                                          net::ClientOptions options) {
  auto endpoint = net::client_endpoint(options);
  if (!endpoint) co_return std::unexpected(KelvoError::other(endpoint.error().text));
  auto client = co_await KelvoClient::connect(**endpoint, address, std::move(name), login_auth(email, password));
  if (!client) co_return std::unexpected(KelvoError::from(client.error()));
  co_return std::move(*client);
}

// make_random_file writes `bytes` bytes drawn from a generator seeded with `seed` to `path`.
inline void make_random_file(const std::filesystem::path& path, std::size_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::mt19937_64 rng(seed);
  for (std::size_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              std::streamsize(std::min<std::size_t>(1 << 20, bytes - done)));
  }
}

}  // namespace kelvo::bench
