// kelvo-server: the reference server of the Kelvo drive.
//
//   kelvo-server dev-cert --out DIR
//   kelvo-server init --data DIR --admin NAME --email E          (password: prompt or stdin)
//   kelvo-server useradd --data DIR --name NAME --email E [--admin]   (server stopped)
//   kelvo-server serve --data DIR --cert PEM --key PEM [--listen HOST:PORT] ...
#include <CLI/CLI.hpp>

#include <asio/signal_set.hpp>

#include <cstdio>
#include <future>
#include <iostream>
#include <sstream>

#include "common/terminal.h"
#include "core/net/listener.h"
#include "core/net/runtime.h"
#include "server/dev_cert.h"
#include "server/protocol/log.h"
#include "server/protocol/server.h"
#include "server/store/store.h"

namespace kelvo::server {
namespace {

constexpr std::uint16_t DEFAULT_PORT = 7443;

int fail(const std::string& text) {
  std::fprintf(stderr, "kelvo-server: %s\n", text.c_str());
  return 1;
}

std::expected<std::unique_ptr<Store>, std::string> open_store(const std::string& data, StoreOptions options = {}) {
  options.dir = data;
  auto store = Store::open(std::move(options));
  if (!store) return std::unexpected(to_string(store.error()));
  return std::move(*store);
}

std::optional<std::string> new_password() {
  auto first = read_secret("Password: ");
  if (!first) return std::nullopt;
  if (::isatty(STDIN_FILENO)) {
    auto again = read_secret("Password (again): ");
    if (!again || *again != *first) {
      std::fprintf(stderr, "kelvo-server: the passwords differ\n");
      return std::nullopt;
    }
  }
  return first;
}

int create_account(const std::string& data, NewAccount account) {
  auto password = new_password();
  if (!password) return fail("no password given");
  account.password = *password;
  auto store = open_store(data);
  if (!store) return fail(store.error());
  auto created = (*store)->accounts().create(account);
  if (!created) return fail(to_string(created.error()));
  std::printf("created %s <%s>%s\n", created->name.c_str(), created->email.c_str(),
              created->admin ? " (administrator)" : "");
  return 0;
}

// parse_listen splits HOST:PORT (an IPv6 literal in brackets; no port: 7443).
std::expected<asio::ip::udp::endpoint, std::string> parse_listen(const std::string& text) {
  std::string host = text;
  std::string port = std::to_string(DEFAULT_PORT);
  const auto colon = text.rfind(':');
  const auto bracket = text.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "*") host = "::";
  asio::error_code ec;
  auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return std::unexpected("cannot listen on " + text + ": " + ec.message());
  unsigned long number = 0;
  try {
    number = std::stoul(port);
  } catch (...) {
    number = 70000;
  }
  if (number > 65535) return std::unexpected("cannot listen on " + text + ": bad port");
  return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(number));
}

struct ServeSettings {
  std::string data, listen = "[::]:7443", cert, key, public_url;
  unsigned parallelism = 16, page_size = 1000, photo_tolerance = 10;
};

int serve(const ServeSettings& s) {
  StoreOptions options;
  options.page_size = s.page_size;
  options.photo_tolerance_bits = s.photo_tolerance;
  if (!s.public_url.empty()) options.public_base_url = s.public_url;
  auto store = open_store(s.data, options);
  if (!store) return fail(store.error());
  auto local = parse_listen(s.listen);
  if (!local) return fail(local.error());
  ServeOptions serve_options;
  serve_options.transport.certificate_file = s.cert;
  serve_options.transport.key_file = s.key;
  serve_options.parallelism = static_cast<std::uint16_t>(std::clamp(s.parallelism, 1u, 64u));
  auto server = Server::start(**store, *local, serve_options);
  if (!server) return fail(server.error());

  std::promise<void> stop;
  asio::signal_set signals(net::io_context(), SIGINT, SIGTERM);
  signals.async_wait([&](asio::error_code, int) { stop.set_value(); });
  std::ostringstream where;
  where << (*server)->local();
  log_line(0, "listening on " + where.str());

  stop.get_future().wait();
  log_line(0, "stopping");
  (*server)->stop();
  return 0;
}

}  // namespace
}  // namespace kelvo::server

int main(int argc, char** argv) {
  using namespace kelvo::server;
  CLI::App app{"Kelvo reference server"};
  app.require_subcommand(1);

  std::string out;
  auto* dev_cert = app.add_subcommand("dev-cert", "make a local authority and a certificate for localhost");
  dev_cert->add_option("--out", out, "folder for ca.pem, cert.pem and key.pem")->required();

  std::string data, admin_name, email;
  auto* init = app.add_subcommand("init", "create the data folder and the first administrator");
  init->add_option("--data", data, "data folder")->required();
  init->add_option("--admin", admin_name, "the administrator's name (lower case, also the home bucket)")->required();
  init->add_option("--email", email, "the administrator's e-mail address")->required();

  bool admin = false;
  auto* useradd = app.add_subcommand("useradd", "create an account (with the server stopped)");
  useradd->add_option("--data", data, "data folder")->required();
  useradd->add_option("--name", admin_name, "the account's name")->required();
  useradd->add_option("--email", email, "the account's e-mail address")->required();
  useradd->add_flag("--admin", admin, "make the account an administrator");

  ServeSettings settings;
  auto* serve_cmd = app.add_subcommand("serve", "serve the drive over QUIC");
  serve_cmd->add_option("--data", settings.data, "data folder")->required();
  serve_cmd->add_option("--listen", settings.listen, "HOST:PORT to listen on (default [::]:7443)");
  serve_cmd->add_option("--cert", settings.cert, "certificate chain, PEM")->required();
  serve_cmd->add_option("--key", settings.key, "private key, PEM")->required();
  serve_cmd->add_option("--parallelism", settings.parallelism, "chunk transfers granted per upload (1-64)");
  serve_cmd->add_option("--page-size", settings.page_size, "keys per listing page");
  serve_cmd->add_option("--photo-tolerance", settings.photo_tolerance, "bits a recovery photo hash may differ");
  serve_cmd->add_option("--public-url", settings.public_url, "base URL of share links");

  CLI11_PARSE(app, argc, argv);

  if (*dev_cert) {
    auto made = make_dev_certificate(out);
    if (!made) return fail(made.error());
    std::printf("authority:   %s\ncertificate: %s\nkey:         %s\n", made->ca.c_str(), made->cert.c_str(),
                made->key.c_str());
    return 0;
  }
  if (*init) return create_account(data, NewAccount{admin_name, email, "", true});
  if (*useradd) return create_account(data, NewAccount{admin_name, email, "", admin});
  return serve(settings);
}
