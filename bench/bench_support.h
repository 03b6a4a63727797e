// What the benchmarks share: a clock reading, a stop for a failed call, a sign-in, and seeded random
// files.
//
//   const auto start = Clock::now();
//   must(net::block_on(connection->put_file(file, "bench/blob", nullptr)));
//   std::printf("%.2f s\n", seconds_since(start));
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "core/content/manifest.h"
#include "core/net/client_endpoint.h"
#include "core/net/runtime.h"

extern char** environ;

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

// commit_empty_files commits `count` empty files named key_of(0) to key_of(count - 1) in one
// pipelined batch: exchange 2i announces file i, 2i + 1 commits it, so a session holds one
// announced file at a time. A failure ends the benchmark.
inline void commit_empty_files(KelvoClient& client, std::size_t count,
                               const std::function<std::string(std::size_t)>& key_of) {
  KelvoClient::RequestAt request = [&](std::size_t n) -> Message {
    if (n % 2 == 0) return msg::PutManifest{manifest_from_bytes(key_of(n / 2), 1'700'000'000, {})};
    return msg::CommitManifest{key_of(n / 2), DurabilityClass::Cached};
  };
  KelvoClient::TakeReply take = [](std::size_t n, Message reply) -> ClientResult<void> {
    const bool expected =
        n % 2 == 0 ? std::holds_alternative<msg::Want>(reply) : std::holds_alternative<msg::Ack>(reply);
    if (!expected) return std::unexpected(ClientError::unexpected(reply));
    return {};
  };
  auto filled = net::block_on(client.call_many(2 * count, request, take));
  if (!filled) must(KelvoResult<void>(std::unexpected(KelvoError::from(filled.error()))));
}

// spawn_self starts this program again with `args`, its standard output going to `out` and
// `extra_env` ("NAME=value") added to the environment; it ends the benchmark when it cannot.
inline pid_t spawn_self(const std::vector<std::string>& args, const std::filesystem::path& out,
                        std::vector<std::string> extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{"/proc/self/exe"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : extra_env) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "bench: cannot start a process of this program\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace kelvo::bench
