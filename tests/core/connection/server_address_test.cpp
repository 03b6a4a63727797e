/*
 * Checks that parse_server splits host:port into host, port and TLS name, takes the brackets off
 * an IPv6 literal, and yields no value when the port is missing or empty.
 */
#include <gtest/gtest.h>

#include "core/connection/kelvo_connection.h"

namespace kelvo {
namespace {

TEST(ParseServer, HostPortAndLiterals) {
  struct Case {
    std::string server;
    std::optional<ServerAddress> expected;
  };
  const Case cases[] = {
      {"drive.kelvo.ch:7443", ServerAddress{"drive.kelvo.ch", "7443", "drive.kelvo.ch"}},
      {"[::1]:7443", ServerAddress{"::1", "7443", "::1"}},
      {"127.0.0.1:1", ServerAddress{"127.0.0.1", "1", "127.0.0.1"}},
      {"localhost", std::nullopt},
      {"localhost:", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_server(c.server);
    // ASSERT_EQ returns from the whole test on a mismatch, so the field checks below never
    // dereference an empty expected value.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.server;
    if (parsed) {
      EXPECT_EQ(parsed->host, c.expected->host);
      EXPECT_EQ(parsed->port, c.expected->port);
      EXPECT_EQ(parsed->tls_name, c.expected->tls_name);
    }
  }
}

}  // namespace
}  // namespace kelvo
