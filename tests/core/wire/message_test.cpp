/*
 * Tests the message body codec: a leading varint, read as a u32, picks the variant, and that
 * variant's fields follow in order in the integer, string and option encodings the codec tests
 * fix. BodyVectors pins hex bodies to messages or DecodeErrors and, for canonical ones, checks
 * that the encoder writes the same bytes. EveryVariantRoundTrips encodes one boundary-valued
 * message per variant and requires an exact decode that uses every byte. DebugForm fixes
 * debug_string's text, and the last test shows list decoding stopping at a memory bound even when
 * every byte is present.
 */
#include "core/wire/message.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <set>

#include "tests/core/wire/hex.h"

namespace kelvo::msg {
// Failures print the message in its debug form.
void PrintTo(const Message& m, std::ostream* os) { *os << debug_string(m); }
}  // namespace kelvo::msg

namespace kelvo {
namespace {

using test::hex;
using namespace std::string_literals;

// Decodes with a fresh reader and does not check for bytes left over; the round-trip test checks
// that itself.
Decoded<Message> decode(const std::vector<std::uint8_t>& body) {
  BodyReader r(body);
  return decode_message(r);
}

std::vector<std::uint8_t> encode(const Message& m) {
  std::vector<std::uint8_t> out;
  encode_message(m, out);
  return out;
}

// Bytes count up from first and wrap as uint8, so hash_of(0x0A) is 0a..29 and hash_of(0xFF) is FF,
// 00, 01 and so on.
ChunkHash hash_of(std::uint8_t first) {
  ChunkHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(first + i);
  return h;
}

// BodyCase: a message body and what it decodes to. A canonical case must also be exactly what
// the encoder writes for that message.
struct BodyCase {
  const char* name;
  const char* bytes;
  Decoded<Message> expected;
  // False for the padded 16-bit code 80 00, which decodes but is not what the encoder writes.
  bool canonical = true;
};

// Wraps an error as a Decoded<Message> so it fits the same initializer as a message.
Decoded<Message> fails(DecodeError e) { return std::unexpected(e); }

TEST(Message, BodyVectors) {
  // Worked example: 0C AC 02 01 03 is variant 12 (StatOk), size 300, mtime -1 in zigzag form and
  // class index 3 (Durable), and 94 03 is 404 because 0x14 + 3 × 128 = 404. An index of u32 max
  // still parses but names no variant, while 10 as a fifth byte overflows the u32 varint.
  const BodyCase cases[] = {
      {"Stat a/b", "0B 03 61 2F 62", msg::Stat{.key = "a/b"}},
      {"List empty prefix, no cursor", "0D 00 00", msg::List{}},
      {"List with cursor", "0D 01 61 01 01 62", msg::List{.prefix = "a", .cursor = "b"}},
      {"StatOk 300 -1 Durable", "0C AC 02 01 03",
       msg::StatOk{.size = 300, .mtime = -1, .class_ = DurabilityClass::Durable}},
      {"Error 404 x", "0F 94 03 01 78", msg::Error{.code = 404, .message = "x"}},
      {"Ack Wal", "06 02", msg::Ack{.class_ = DurabilityClass::Wal}},
      {"Ack class 4 out of range", "06 04", fails(DecodeError::BadVariant)},
      {"0x10 is MakeLink", "10 01 6B 05", msg::MakeLink{.key = "k", .ttl_secs = 5}},
      {"0x10 alone wants its fields", "10", fails(DecodeError::EndOfInput)},
      {"index 22 fails at once", "16 00 00", fails(DecodeError::BadVariant)},
      {"index u32 max is out of range", "FF FF FF FF 0F", fails(DecodeError::BadVariant)},
      {"index past u32", "FF FF FF FF 10", fails(DecodeError::BadVarint)},
      {"cursor tag 02", "0D 00 02", fails(DecodeError::BadOptionTag)},
      {"key length past the end", "0B 05 C0 C0", fails(DecodeError::EndOfInput)},
      {"key not UTF-8", "0B 02 C0 80", fails(DecodeError::BadUtf8)},
      {"16-bit code 80 80 04", "0F 80 80 04 00", fails(DecodeError::BadVarint)},
      {"16-bit code 80 00 is 0", "0F 80 00 00", msg::Error{}, false},
      {"empty body", "", fails(DecodeError::EndOfInput)},
      {"Want one hash short of 32 bytes", "03 01 00 00 00", fails(DecodeError::EndOfInput)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = hex(c.bytes);
    // Every case must decode as expected; only canonical successes must also re-encode to the
    // identical body.
    EXPECT_EQ(decode(body), c.expected);
    if (c.expected && c.canonical) {
      EXPECT_EQ(encode(*c.expected), body);
    }
  }
}

// One message of every variant, with boundary values where a field has them.
std::vector<Message> every_variant() {
  constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
  constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
  constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
  // The second chunk starts at CHUNK_SIZE and runs to exactly u64 max, and the key mixes two-,
  // three- and four-byte UTF-8.
  const Manifest full{
      .version = 0,
      .key = "alice/photos/è 日本 😀/",
      .size = U64_MAX,
      .mtime = I64_MIN,
      .content_type = "image/jpeg",
      .expires_at = I64_MAX,
      .chunks = {{hash_of(0), 0, CHUNK_SIZE}, {hash_of(0), CHUNK_SIZE, U64_MAX - CHUNK_SIZE}},
  };
  const Manifest empty{
      .version = 0, .key = "", .size = 0, .mtime = 0, .content_type = "", .expires_at = -1, .chunks = {}};
  // Want repeats hash_of(0) so duplicates must round-trip, and the Stat key uses a std::string
  // literal because building a string from a plain char literal would stop at its embedded NUL.
  return {
      msg::Hello{.version = 255, .capabilities = {"", "x=1"}, .parallelism = 65535, .auth = {0, 1, 255}},
      msg::HelloAck{.version = 0, .capabilities = {}, .parallelism = 0},
      msg::PutManifest{.manifest = full},
      msg::Want{.hashes = {hash_of(0), hash_of(0xE0), hash_of(0)}},
      msg::ChunkAck{.hash = hash_of(7), .class_ = DurabilityClass::RamReplicated},
      msg::CommitManifest{.key = "k", .required = DurabilityClass::Durable},
      msg::Ack{.class_ = DurabilityClass::Cached},
      msg::GetManifest{.key = std::string(300, 'g')},
      msg::ManifestOk{.manifest = empty},
      msg::ChunkGet{.hash = hash_of(0xFF)},
      msg::DeleteManifest{.key = "a/"},
      msg::Stat{.key = "nul\0inside"s},
      msg::StatOk{.size = U64_MAX, .mtime = I64_MAX, .class_ = DurabilityClass::Wal},
      msg::List{.prefix = "p/", .cursor = ""},
      msg::ListOk{.keys = {"a", "b/c"}, .cursor = std::nullopt},
      msg::Error{.code = 65535, .message = "boom"},
      msg::MakeLink{.key = "k", .ttl_secs = 604800},
      msg::LinkOk{.url = "https://x/y", .expires_at = I64_MIN},
      msg::AdminRpc{.op = "list_users", .json = "{}"},
      msg::AdminReply{.json = "{\"users\":[]}"},
      msg::SelfRpc{.op = "get_page", .json = "null"},
      msg::SelfReply{.json = ""},
  };
}

TEST(Message, EveryVariantRoundTrips) {
  std::set<std::size_t> seen;
  for (const Message& m : every_variant()) {
    SCOPED_TRACE(message_name(m));
    // Collects variant indices so the final count check fails if a variant is added without a
    // message here.
    seen.insert(m.index());
    const auto body = encode(m);
    BodyReader r(body);
    EXPECT_EQ(decode_message(r), m);
    // The decoder must consume exactly what the encoder wrote.
    EXPECT_EQ(r.remaining(), 0u);
  }
  EXPECT_EQ(seen.size(), MESSAGE_VARIANT_COUNT);
}

TEST(Message, DebugForm) {
  // 32 bytes from 0x0A to 0x29 in lowercase hex, matching hash_of(0x0A).
  const std::string hash_0a = "ChunkHash(0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829)";
  const struct {
    Message message;
    std::string text;
  } cases[] = {
      {msg::StatOk{.size = 5, .mtime = 0, .class_ = DurabilityClass::Cached},
       "StatOk { size: 5, mtime: 0, class: Cached }"},
      {msg::Stat{.key = "q\"b\\n\nr\rt\tz\0c\x01"
                        "d\x7f"
                        "e\xC2\x85"
                        "f\xC3\xA8\xF0\x9F\x98\x80"s},
       R"(Stat { key: "q\"b\\n\nr\rt\tz\0c\u{1}d\u{7f}e\u{85}fè😀" })"},
      {msg::List{.prefix = "p/", .cursor = std::nullopt}, R"(List { prefix: "p/", cursor: None })"},
      {msg::ListOk{.keys = {"a", "b"}, .cursor = "c"}, R"(ListOk { keys: ["a", "b"], cursor: Some("c") })"},
      {msg::Hello{.version = 0, .capabilities = {}, .parallelism = 16, .auth = {108, 0, 255}},
       "Hello { version: 0, capabilities: [], parallelism: 16, auth: [108, 0, 255] }"},
      {msg::ChunkAck{.hash = hash_of(0x0A), .class_ = DurabilityClass::RamReplicated},
       "ChunkAck { hash: " + hash_0a + ", class: RamReplicated }"},
      {msg::LinkOk{.url = "u", .expires_at = -1}, R"(LinkOk { url: "u", expires_at: -1 })"},
      {msg::ManifestOk{
           .manifest = {.key = "k", .size = 0, .mtime = 0, .content_type = {}, .expires_at = {}, .chunks = {}}},
       R"(ManifestOk { manifest: Manifest { version: 0, key: "k", size: 0, mtime: 0, content_type: None, )"
       R"(expires_at: None, chunks: [] } })"},
      {msg::PutManifest{.manifest = {.version = 0,
                                     .key = "f",
                                     .size = 10,
                                     .mtime = 7,
                                     .content_type = "text/plain",
                                     .expires_at = -5,
                                     .chunks = {{hash_of(0x0A), 0, 10}}}},
       R"(PutManifest { manifest: Manifest { version: 0, key: "f", size: 10, mtime: 7, )"
       R"(content_type: Some("text/plain"), expires_at: Some(-5), chunks: [ChunkRef { hash: )" +
           hash_0a + ", offset: 0, len: 10 }] } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.message), c.text);
}

// A body's lists are bounded by what they take in memory, not only by their bytes: one byte per
// empty key would otherwise decode to a whole std::string each.
TEST(Message, ListsOfTinyElementsStopAtTheSizeLimit) {
  const auto page_of_empty_keys = [](std::size_t count) {
    std::vector<std::uint8_t> body{0x0E};  // ListOk
    BodyWriter(body).u64(count);
    // Each 00 is one empty key, its length alone, so n keys take n bytes of input but n
    // std::string objects once decoded.
    body.resize(body.size() + count, 0x00);
    body.push_back(0x00);  // no cursor
    return body;
  };
  // The largest key count whose std::string objects fit in MAX_DECODED_LIST_BYTES; one more must
  // fail with SizeLimit even though all its bytes are present.
  const std::size_t fits = MAX_DECODED_LIST_BYTES / sizeof(std::string);

  const auto full_page = page_of_empty_keys(fits);
  BodyReader within(full_page);
  const auto decoded = decode_message(within);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<msg::ListOk>(*decoded).keys.size(), fits);

  const auto over_page = page_of_empty_keys(fits + 1);
  BodyReader beyond(over_page);
  EXPECT_EQ(decode_message(beyond), std::unexpected(DecodeError::SizeLimit));
  EXPECT_EQ(to_string(DecodeError::SizeLimit), "the size limit has been reached");
}

}  // namespace
}  // namespace kelvo
