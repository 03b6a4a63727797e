// Message: every request and reply exchanged with the server, as one tagged union of 22 variants.
//
// A message body is the variant index (a u32 varint) followed by the variant's fields in
// declaration order, each in the body encoding of codec.h. Manifest, ChunkRef and DurabilityClass
// fields use the same encoding as everywhere else: a Manifest is its fields in order, a
// DurabilityClass its index. Frames around bodies are frame.h's business.
//
//   std::vector<std::uint8_t> body;
//   encode_message(msg::Stat{.key = "a/b"}, body);      // 0B 03 61 2F 62
//
//   BodyReader r(body);
//   auto m = decode_message(r);                          // reads one message, ignores the rest
//   if (!m) return to_string(m.error());
//   if (auto* ok = std::get_if<msg::StatOk>(&*m)) ...
//   log(debug_string(*m));                               // Stat { key: "a/b" }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/content/chunk.h"
#include "core/content/durability.h"
#include "core/content/manifest.h"
#include "core/wire/codec.h"

namespace kelvo::msg {

// The variants, in wire-index order. `version` fields hold the protocol version, 0. The field
// called "class" on the wire and in the debug form is `class_` here.

// Hello (0) opens the control stream: the client's wishes and its credential.
struct Hello {
  std::uint8_t version = 0;
  std::vector<std::string> capabilities{};
  std::uint16_t parallelism = 0;  // chunk transfers the client would like to run at once
  std::vector<std::uint8_t> auth{};
  friend bool operator==(const Hello&, const Hello&) = default;
};

// HelloAck (1) accepts a Hello: facts about the account ("identity=...", "role=admin", ...) and
// the granted parallelism.
struct HelloAck {
  std::uint8_t version = 0;
  std::vector<std::string> capabilities{};
  std::uint16_t parallelism = 0;
  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

// PutManifest (2) announces an upload; answered by Want.
struct PutManifest {
  Manifest manifest{};
  friend bool operator==(const PutManifest&, const PutManifest&) = default;
};

// Want (3) names the chunks of the announced manifest the server lacks.
struct Want {
  std::vector<ChunkHash> hashes{};
  friend bool operator==(const Want&, const Want&) = default;
};

// ChunkAck (4) answers a chunk on its own stream.
struct ChunkAck {
  ChunkHash hash{};
  DurabilityClass class_ = DurabilityClass::Cached;
  friend bool operator==(const ChunkAck&, const ChunkAck&) = default;
};

// CommitManifest (5) finishes an upload; answered by Ack.
struct CommitManifest {
  std::string key{};
  DurabilityClass required = DurabilityClass::Cached;
  friend bool operator==(const CommitManifest&, const CommitManifest&) = default;
};

// Ack (6) answers CommitManifest and DeleteManifest.
struct Ack {
  DurabilityClass class_ = DurabilityClass::Cached;
  friend bool operator==(const Ack&, const Ack&) = default;
};

// GetManifest (7) asks for an object's manifest; answered by ManifestOk.
struct GetManifest {
  std::string key{};
  friend bool operator==(const GetManifest&, const GetManifest&) = default;
};

// ManifestOk (8) carries the manifest asked for.
struct ManifestOk {
  Manifest manifest{};
  friend bool operator==(const ManifestOk&, const ManifestOk&) = default;
};

// ChunkGet (9) asks, alone on a new chunk stream, for a chunk; answered by a chunk header and
// the chunk's bytes.
struct ChunkGet {
  ChunkHash hash{};
  friend bool operator==(const ChunkGet&, const ChunkGet&) = default;
};

// DeleteManifest (10) deletes an object; answered by Ack.
struct DeleteManifest {
  std::string key{};
  friend bool operator==(const DeleteManifest&, const DeleteManifest&) = default;
};

// Stat (11) asks for an object's size, time and class; answered by StatOk.
struct Stat {
  std::string key{};
  friend bool operator==(const Stat&, const Stat&) = default;
};

// StatOk (12) answers Stat.
struct StatOk {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since 1970-01-01 00:00 UTC
  DurabilityClass class_ = DurabilityClass::Cached;
  friend bool operator==(const StatOk&, const StatOk&) = default;
};

// List (13) asks for one page of the keys under a prefix; answered by ListOk.
struct List {
  std::string prefix{};
  std::optional<std::string> cursor{};  // absent on the first request
  friend bool operator==(const List&, const List&) = default;
};

// ListOk (14) is one page of keys; `cursor` is absent on the last page.
struct ListOk {
  std::vector<std::string> keys{};
  std::optional<std::string> cursor{};
  friend bool operator==(const ListOk&, const ListOk&) = default;
};

// Error (15) is the server's reply in place of any other.
struct Error {
  std::uint16_t code = 0;
  std::string message{};
  friend bool operator==(const Error&, const Error&) = default;
};

// MakeLink (16) asks for a share link; answered by LinkOk.
struct MakeLink {
  std::string key{};
  std::uint64_t ttl_secs = 0;
  friend bool operator==(const MakeLink&, const MakeLink&) = default;
};

// LinkOk (17) carries the link and its expiry (seconds since 1970-01-01 00:00 UTC).
struct LinkOk {
  std::string url{};
  std::int64_t expires_at = 0;
  friend bool operator==(const LinkOk&, const LinkOk&) = default;
};

// AdminRpc (18) is an administration operation with its JSON argument; answered by AdminReply.
struct AdminRpc {
  std::string op{};
  std::string json{};
  friend bool operator==(const AdminRpc&, const AdminRpc&) = default;
};

// AdminReply (19) is an administration operation's JSON result.
struct AdminReply {
  std::string json{};
  friend bool operator==(const AdminReply&, const AdminReply&) = default;
};

// SelfRpc (20) is an account operation with its JSON argument; answered by SelfReply.
struct SelfRpc {
  std::string op{};
  std::string json{};
  friend bool operator==(const SelfRpc&, const SelfRpc&) = default;
};

// SelfReply (21) is an account operation's JSON result.
struct SelfReply {
  std::string json{};
  friend bool operator==(const SelfReply&, const SelfReply&) = default;
};

}  // namespace kelvo::msg

namespace kelvo {

// Message is any protocol message; its variant index is its index on the wire.
using Message = std::variant<msg::Hello, msg::HelloAck, msg::PutManifest, msg::Want, msg::ChunkAck, msg::CommitManifest,
                             msg::Ack, msg::GetManifest, msg::ManifestOk, msg::ChunkGet, msg::DeleteManifest, msg::Stat,
                             msg::StatOk, msg::List, msg::ListOk, msg::Error, msg::MakeLink, msg::LinkOk, msg::AdminRpc,
                             msg::AdminReply, msg::SelfRpc, msg::SelfReply>;

// MESSAGE_VARIANT_COUNT is one past the largest wire index; a larger index fails to decode.
inline constexpr std::uint32_t MESSAGE_VARIANT_COUNT = 22;

// encode_message appends the body of `message` to `out`. It cannot fail.
void encode_message(const Message& message, std::vector<std::uint8_t>& out);

// decode_message reads one message from the reader's position and stops after it; whatever
// follows is not examined. It fails with the first problem met: EndOfInput, BadVarint, BadUtf8,
// BadOptionTag, or BadVariant for a message index of 22 or more or a durability class of 4 or
// more. Nothing is allocated beyond what the input can back.
[[nodiscard]] Decoded<Message> decode_message(BodyReader& reader);

// message_name is the variant's name, e.g. "StatOk".
std::string_view message_name(const Message& message);

// debug_string is the debug form, e.g. `StatOk { size: 5, mtime: 0, class: Cached }`: strings
// quoted with backslash escapes, lists in brackets, optionals as None or Some(..), byte strings
// as lists of decimal bytes, hashes as ChunkHash(..), Manifest and ChunkRef as records.
std::string debug_string(const Message& message);

// quoted is a text as the debug form writes strings: in double quotes, with backslash escapes for
// quotes, backslashes and control characters.
std::string quoted(std::string_view text);

}  // namespace kelvo
