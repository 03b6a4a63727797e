// ReferenceServer: a real kelvo-server running in this process on a free loopback port, over a
// fresh data folder, with an administrator account, for end-to-end tests.
//
//   auto server = ReferenceServer::start();
//   auto c = net::block_on(KelvoConnection::login(server->address(), server->admin_email,
//                                                 server->admin_password, server->connect_options()));
//
// Password hashing uses libsodium's cheapest limits so that sign-ins take milliseconds, unless
// the options ask for a real server's cost.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection/kelvo_connection.h"
#include "server/protocol/server.h"
#include "server/store/store.h"

namespace kelvo::testing {

struct ReferenceServerOptions {
  std::uint16_t parallelism = 16;
  std::size_t page_size = 1000;
  // port 0 picks a free one; restart() keeps the port chosen first.
  std::uint16_t port = 0;
  // base_dir holds the server's data folder (benchmarks put it on a memory file system).
  std::filesystem::path base_dir = "/tmp";
  // announced are extra HelloAck capabilities ("pages=...", "s3=...").
  std::vector<std::string> announced;
  // limits bound what clients may hold, as in a served server.
  server::SessionLimits limits;
  // password_cost is libsodium's cheapest unless a test needs password checks as slow as a
  // real server's.
  server::PasswordCost password_cost = server::PasswordCost::Min;
};

class ReferenceServer {
 public:
  static std::unique_ptr<ReferenceServer> start(ReferenceServerOptions options = {});
  ~ReferenceServer();

  // address is "127.0.0.1:<port>".
  std::string address() const;
  // connect_options trust the server's throwaway certificate authority.
  ConnectOptions connect_options() const;
  server::Store& store() { return *store_; }

  // stop closes every connection and the store; restart opens them again on the same port and
  // data, as after a server restart.
  void stop();
  void restart();

  // create_user adds an account "<name>" with e-mail "<name>@example.org" and `password`.
  void create_user(const std::string& name, const std::string& password, bool admin = false);

  std::string admin_name = "admin";
  std::string admin_email = "admin@example.org";
  std::string admin_password = "admin-password";

 private:
  ReferenceServer() = default;
  void open();

  ReferenceServerOptions options_;
  std::filesystem::path dir_;
  // metadata_ is the store's metadata location, chosen at the first open (test_backends.h).
  std::optional<std::string> metadata_;
  std::string chunks_;  // where the store keeps chunks (test_backends.h), the same at every open
  std::string ca_pem_;
  std::unique_ptr<server::Store> store_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace kelvo::testing
