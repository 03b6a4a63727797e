// A scripted server and a client session against it, for the protocol client's tests.
#pragma once

#include <gtest/gtest.h>

#include "core/client/client.h"
#include "core/net/runtime.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace kelvo::test {

// hello_ack is the usual answer to Hello.
inline Script signed_in(std::uint16_t parallelism = 16) {
  return Script().expect<msg::Hello>().reply(
      msg::HelloAck{.version = 0, .capabilities = {"identity=ada@x.ch", "home=ada"}, .parallelism = parallelism});
}

// Builds a client endpoint from options and connects with the server name localhost and the given
// auth blob. An endpoint failure is reported as ClientError::Connect, so callers handle a single
// error type.
inline asio::awaitable<ClientResult<std::shared_ptr<KelvoClient>>> open_session(net::ClientOptions options,
                                                                                asio::ip::udp::endpoint address,
                                                                                std::vector<std::uint8_t> auth) {
  auto endpoint = net::client_endpoint(options);
  if (!endpoint) co_return std::unexpected(ClientError{ClientError::Connect{endpoint.error().text}});
  co_return co_await KelvoClient::connect(**endpoint, address, "localhost", std::move(auth));
}

// Fields are destroyed in reverse order, so server goes before the pki it was built from.
class ScriptedTest : public ::testing::Test {
 protected:
  // Each test gets a fresh test PKI and a scripted server built from it, and the client options
  // come from the same PKI.
  void SetUp() override {
    pki = TestPki::make();
    server = std::make_unique<ScriptedServer>(*pki);
  }

  // connect runs `script` on the next connection and signs in.
  ClientResult<std::shared_ptr<KelvoClient>> connect(ConnectionScript script,
                                                     std::vector<std::uint8_t> auth = login_auth("ada@x.ch", "pw")) {
    // The script is queued before connecting because it answers the next connection the server
    // accepts.
    server->add_connection(std::move(script));
    return net::block_on(open_session(pki->client_options(), server->address(), std::move(auth)));
  }

  // A failed sign-in is recorded as a test failure and gives null, so callers follow with
  // ASSERT_TRUE(client).
  std::shared_ptr<KelvoClient> session(ConnectionScript script) {
    auto client = connect(std::move(script));
    EXPECT_TRUE(client.has_value()) << (client ? "" : to_string(client.error()));
    return client ? *client : nullptr;
  }

  // Turns a success into "(no error)", so any result can be compared with an expected error text.
  template <typename T>
  static std::string error_text(const ClientResult<T>& r) {
    return r ? std::string("(no error)") : to_string(r.error());
  }

  std::unique_ptr<TestPki> pki;
  std::unique_ptr<ScriptedServer> server;
};

}  // namespace kelvo::test
