/*
 * Checks two helpers that need no server: the sign-in blobs built by login_auth and photo_auth,
 * and grants_of, which turns the capabilities and parallelism of a HelloAck into Grants.
 */
#include "core/client/client.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// A blob is the kind word followed by each field, with single NUL bytes between them and no
// terminator. For example, "login", "ab" and "pw" give 5+1+2+1+2 = 11 bytes.
TEST(Credentials, LoginAndPhotoBlobs) {
  struct Case {
    std::vector<std::uint8_t> blob;
    std::string expected;
  };
  using namespace std::string_literals;
  // The s suffix from string_literals keeps the embedded NULs, which a plain C string would cut
  // off at the first one.
  const Case cases[] = {
      {login_auth("ab", "pw"), "login\0ab\0pw"s},
      {login_auth("", ""), "login\0\0"s},
      {login_auth("a\0b"s, "p"), "login\0a\0b\0p"s},  // nothing is checked or escaped
      {photo_auth("ada@x.ch", "00ff"),
       "photo\0ada@x.ch\0"
       "00ff"s},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(c.blob.begin(), c.blob.end()), c.expected);
  EXPECT_EQ(login_auth("ab", "pw").size(), 11u);
}

// Each capability is a prefix=value fact. The first identity wins, and role must equal admin
// exactly. Prefixes are case-sensitive and values are kept as they are. A published name is
// dropped when it could mislead, such as a plain http link, a quote, a space or an empty value. A
// parallelism of 0 is raised to 1.
TEST(Grants, CapabilitiesAndParallelism) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::uint16_t parallelism;
    Grants expected;
  };
  const Case cases[] = {
      {"first identity wins", {"identity=ada", "identity=bob"}, 16, {.identity = "ada", .parallelism = 16}},
      {"empty value is present", {"identity="}, 2, {.identity = "", .parallelism = 2}},
      {"all facts",
       {"home=ada", "token=t0k", "role=admin", "other", "identity=ada@x.ch"},
       64,
       {.identity = "ada@x.ch", .token = "t0k", .home = "ada", .is_admin = true, .parallelism = 64}},
      {"role must match exactly", {"role=admin ", "role=administrator", "Role=admin"}, 1, {.parallelism = 1}},
      {"prefixes are case-sensitive", {"Token=x", "HOME=y"}, 0, {.parallelism = 1}},
      {"values unchanged", {"token= spaced =x"}, 3, {.token = " spaced =x", .parallelism = 3}},
      {"where shared things are published",
       {"links=https://drive.example.org/l", "pages=transfer.localhost:8443", "s3=s3.example.org"},
       1,
       {.parallelism = 1,
        .link_base = "https://drive.example.org/l",
        .page_domain = "transfer.localhost:8443",
        .s3_domain = "s3.example.org"}},
      {"published names that could mislead are ignored",
       {"links=http://plain.example.org", "pages=evil.org/\"phish", "s3=a b", "s3=", "links=javascript:x"},
       1,
       {.parallelism = 1}},
  };
  for (const Case& c : cases) {
    // The version is fixed here because only capabilities and parallelism feed the Grants
    // compared.
    msg::HelloAck ack{.version = 7, .capabilities = c.capabilities, .parallelism = c.parallelism};
    EXPECT_EQ(grants_of(ack), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
