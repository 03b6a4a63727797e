/*
 * Tests how client-side errors become KelvoError values and how those values render as text. The
 * first test maps each kind of ClientError to a Kind and a message. The second checks the string
 * that description() builds from a Kind and a message.
 */
#include "core/connection/kelvo_error.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(KelvoError, FromClientErrors) {
  struct Case {
    ClientError error;
    KelvoError expected;
  };
  // Connect errors get the "connection failed: " prefix, and server errors carry their status
  // code. Stream, protocol and errno failures all map to Other, with errno rendered as its system
  // text.
  const Case cases[] = {
      {{ClientError::Connect{"idle timeout"}}, {KelvoError::Kind::Connect, "connection failed: idle timeout"}},
      {ClientError::server(msg::Error{404, "no such key: a"}),
       {KelvoError::Kind::Server, "server error 404: no such key: a"}},
      {{NetError{NetError::StreamClosed{}}}, {KelvoError::Kind::Other, "stream closed"}},
      {ClientError::protocol("x"), {KelvoError::Kind::Other, "protocol violation: x"}},
      {ClientError::io_errno(EACCES), {KelvoError::Kind::Other, "i/o: Permission denied"}},
  };
  for (const Case& c : cases) EXPECT_EQ(KelvoError::from(c.error), c.expected);
}

TEST(KelvoError, Description) {
  // Quotes and newlines in the message appear escaped inside the quoted message, after the type
  // path and Kind.
  EXPECT_EQ(description({KelvoError::Kind::Server, "server error 401: bad \"credentials\""}),
            R"(KelvoKit.KelvoError.Server(message: "server error 401: bad \"credentials\""))");
  EXPECT_EQ(description(KelvoError::connect("a\nb")),
            R"(KelvoKit.KelvoError.Connect(message: "connection failed: a\nb"))");
  EXPECT_EQ(description(KelvoError::other("stream closed")), R"(KelvoKit.KelvoError.Other(message: "stream closed"))");
}

}  // namespace
}  // namespace kelvo
