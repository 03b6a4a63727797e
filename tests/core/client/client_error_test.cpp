/*
 * Checks the exact text to_string gives for each kind of ClientError: network and connect
 * failures, server replies, protocol violations, failed chunk verification, errno values and
 * unexpected messages.
 */
#include "core/client/client_error.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(ClientError, Texts) {
  // Only one byte is set, so the expected text is built with h.to_hex() rather than written out.
  ChunkHash h;
  h.bytes[0] = 0xab;
  struct Case {
    ClientError error;
    std::string text;
  };
  const Case cases[] = {
      {{NetError{NetError::StreamClosed{}}}, "stream closed"},
      {{NetError{NetError::Io{"connection lost"}}}, "i/o: connection lost"},
      {{ClientError::Connect{"handshake failed"}}, "connect: handshake failed"},
      {ClientError::server(msg::Error{401, "bad credentials"}), "server error 401: bad credentials"},
      {ClientError::protocol("server wants unknown 00"), "protocol violation: server wants unknown 00"},
      {{ClientError::Verify{h}}, "chunk verification failed for " + h.to_hex() + " (I5)"},
      {ClientError::io_errno(ENOENT), "i/o: No such file or directory"},
      {ClientError::unexpected(msg::StatOk{5, 0, DurabilityClass::Cached}),
       "protocol violation: unexpected message: StatOk { size: 5, mtime: 0, class: Cached }"},
  };
  // Rows are built either from an alternative directly or through a named factory (server,
  // protocol, io_errno, unexpected), and each text is compared in full.
  for (const Case& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace kelvo
