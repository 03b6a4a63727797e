// kelvo-relay-transfer: one upload and one download of a file with KelvoConnection, timed, for
// the relay benchmark. It reaches a server at an address whose certificate names another host
// (the benchmark's server sits in a network namespace behind the relay), so it takes the address
// and the certificate name apart. The password comes from the environment, never the command line.
//
//   KELVO_PASSWORD=... KELVO_EXTRA_CA_CERTS=ca.pem kelvo-relay-transfer --address 10.77.0.2:7443
//       --name localhost --email bench@example.org --file /dev/shm/blob --key bench/blob
//   → "up 1.234 down 0.987" (seconds; "-" for a direction that took longer than --limit and was
//     given up), or a line starting "failed:" and exit status 1
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "bench/bench_support.h"
#include "core/client/client.h"
#include "core/connection/kelvo_connection.h"
#include "core/net/client_endpoint.h"
#include "core/net/runtime.h"

namespace {

using namespace kelvo;

bool same_content(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  return std::equal(std::istreambuf_iterator<char>(x), {}, std::istreambuf_iterator<char>(y), {});
}

// Timed is how long an operation took, or nothing when it was given up after the limit.
template <typename T>
struct Timed {
  std::optional<double> seconds;
  std::optional<T> result;
};

template <typename T>
Timed<T> run_timed(asio::awaitable<T> operation, double limit) {
  asio::cancellation_signal cancel;
  const auto start = std::chrono::steady_clock::now();
  auto future = asio::co_spawn(net::io_executor(), std::move(operation),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  if (future.wait_for(std::chrono::duration<double>(limit)) == std::future_status::ready)
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), future.get()};
  asio::post(net::io_executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  future.wait();
  return {};
}

std::string shown(const std::optional<double>& seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds.value_or(0));
  return seconds ? text : "-";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kelvo-relay-transfer: time one upload and one download"};
  std::string address, name = "localhost", email, file, key, cc;
  app.add_option("--address", address, "server IP:port")->required();
  app.add_option("--name", name, "name the server's certificate carries");
  app.add_option("--email", email, "account e-mail")->required();
  app.add_option("--file", file, "local file to upload")->required();
  app.add_option("--key", key, "object key")->required();
  app.add_option("--cc", cc,
                 "congestion control of the client (the uploads' sender): cubic or bbr2; none: the default");
  double limit = 300;
  app.add_option("--limit", limit, "seconds after which a direction is given up");
  CLI11_PARSE(app, argc, argv);
  const char* password = std::getenv("KELVO_PASSWORD");
  if (!password) {
    std::puts("failed: KELVO_PASSWORD is not set");
    return 1;
  }

  net::ClientOptions options;
  if (cc == "cubic") options.congestion_control = net::CongestionControl::Cubic;
  if (cc == "bbr2") options.congestion_control = net::CongestionControl::Bbr2;
  const auto colon = address.rfind(':');
  const asio::ip::udp::endpoint server(asio::ip::make_address(address.substr(0, colon)),
                                       static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1))));
  auto client = net::block_on(bench::sign_in(server, name, email, password, options));
  if (!client) {
    std::printf("failed: %s\n", client.error().message.c_str());
    return 1;
  }
  auto connection = std::make_shared<KelvoConnection>(std::move(*client));
  auto put = run_timed(connection->put_file(file, key, nullptr), limit);
  if (put.result && !*put.result) {
    std::printf("failed: upload: %s\n", put.result->error().message.c_str());
    return 1;
  }
  Timed<KelvoResult<std::uint64_t>> got;
  if (put.seconds) {
    const std::string back = file + ".back";
    got = run_timed(connection->get_file(key, back, nullptr), limit);
    if (got.result && !*got.result) {
      std::printf("failed: download: %s\n", got.result->error().message.c_str());
      return 1;
    }
    const bool same = !got.seconds || same_content(file, back);
    std::remove(back.c_str());
    if (!same) {
      std::puts("failed: the downloaded file differs");
      return 1;
    }
  }
  std::printf("up %s down %s\n", shown(put.seconds).c_str(), shown(got.seconds).c_str());
  return 0;
}
