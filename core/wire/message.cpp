/*
 * Encodes, decodes and prints every Message variant from one field list per record. Each `fields`
 * overload calls a visitor with a name and a member in wire order, and Encoder, Decoder and
 * DebugWriter are the visitors, so one list governs the bytes written, the bytes read and the
 * debug text. encode_message writes the variant index and then the fields. decode_message reads
 * the index and dispatches through a table of per-variant decoders. Nested records, optionals and
 * lists recurse through the same overloads.
 */
#include "core/wire/message.h"

#include <array>
#include <concepts>
#include <type_traits>
#include <utility>

namespace kelvo {
namespace {

// Keeps MESSAGE_NAMES and DECODERS, both sized by MESSAGE_VARIANT_COUNT, in step with the variant,
// whose index is both the wire index and the array index.
static_assert(std::variant_size_v<Message> == MESSAGE_VARIANT_COUNT);

// MESSAGE_NAMES are the variant names, by wire index.
constexpr std::array<std::string_view, MESSAGE_VARIANT_COUNT> MESSAGE_NAMES = {
    "Hello",    "HelloAck",    "PutManifest", "Want",      "ChunkAck",       "CommitManifest",  // 0-5
    "Ack",      "GetManifest", "ManifestOk",  "ChunkGet",  "DeleteManifest", "Stat",            // 6-11
    "StatOk",   "List",        "ListOk",      "Error",     "MakeLink",       "LinkOk",          // 12-17
    "AdminRpc", "AdminReply",  "SelfRpc",     "SelfReply",                                      // 18-21
};

// ---- Field lists: the one place that says which fields each record has, in wire order, and
// their names in the debug form. `fields(record, visit)` calls visit(name, field) for each; the
// record may be const (encoding, debug form) or not (decoding).

template <class M, class T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

// The order of these calls is the wire order: swapping two lines changes the encoding, the
// decoding and the debug form together.
template <Is<ChunkRef> M, class V>
void fields(M& m, V&& v) {
  v("hash", m.hash);
  v("offset", m.offset);
  v("len", m.len);
}
template <Is<Manifest> M, class V>
void fields(M& m, V&& v) {
  v("version", m.version);
  v("key", m.key);
  v("size", m.size);
  v("mtime", m.mtime);
  v("content_type", m.content_type);
  v("expires_at", m.expires_at);
  v("chunks", m.chunks);
}
template <Is<msg::Hello> M, class V>
void fields(M& m, V&& v) {
  v("version", m.version);
  v("capabilities", m.capabilities);
  v("parallelism", m.parallelism);
  v("auth", m.auth);
}
template <Is<msg::HelloAck> M, class V>
void fields(M& m, V&& v) {
  v("version", m.version);
  v("capabilities", m.capabilities);
  v("parallelism", m.parallelism);
}
template <Is<msg::PutManifest> M, class V>
void fields(M& m, V&& v) {
  v("manifest", m.manifest);
}
template <Is<msg::Want> M, class V>
void fields(M& m, V&& v) {
  v("hashes", m.hashes);
}
template <Is<msg::ChunkAck> M, class V>
void fields(M& m, V&& v) {
  v("hash", m.hash);
  v("class", m.class_);
}
template <Is<msg::CommitManifest> M, class V>
void fields(M& m, V&& v) {
  v("key", m.key);
  v("required", m.required);
}
template <Is<msg::Ack> M, class V>
void fields(M& m, V&& v) {
  v("class", m.class_);
}
template <Is<msg::GetManifest> M, class V>
void fields(M& m, V&& v) {
  v("key", m.key);
}
template <Is<msg::ManifestOk> M, class V>
void fields(M& m, V&& v) {
  v("manifest", m.manifest);
}
template <Is<msg::ChunkGet> M, class V>
void fields(M& m, V&& v) {
  v("hash", m.hash);
}
template <Is<msg::DeleteManifest> M, class V>
void fields(M& m, V&& v) {
  v("key", m.key);
}
template <Is<msg::Stat> M, class V>
void fields(M& m, V&& v) {
  v("key", m.key);
}
template <Is<msg::StatOk> M, class V>
void fields(M& m, V&& v) {
  v("size", m.size);
  v("mtime", m.mtime);
  v("class", m.class_);
}
template <Is<msg::List> M, class V>
void fields(M& m, V&& v) {
  v("prefix", m.prefix);
  v("cursor", m.cursor);
}
template <Is<msg::ListOk> M, class V>
void fields(M& m, V&& v) {
  v("keys", m.keys);
  v("cursor", m.cursor);
}
template <Is<msg::Error> M, class V>
void fields(M& m, V&& v) {
  v("code", m.code);
  v("message", m.message);
}
template <Is<msg::MakeLink> M, class V>
void fields(M& m, V&& v) {
  v("key", m.key);
  v("ttl_secs", m.ttl_secs);
}
template <Is<msg::LinkOk> M, class V>
void fields(M& m, V&& v) {
  v("url", m.url);
  v("expires_at", m.expires_at);
}
template <Is<msg::AdminRpc> M, class V>
void fields(M& m, V&& v) {
  v("op", m.op);
  v("json", m.json);
}
template <Is<msg::AdminReply> M, class V>
void fields(M& m, V&& v) {
  v("json", m.json);
}
template <Is<msg::SelfRpc> M, class V>
void fields(M& m, V&& v) {
  v("op", m.op);
  v("json", m.json);
}
template <Is<msg::SelfReply> M, class V>
void fields(M& m, V&& v) {
  v("json", m.json);
}

// MIN_SIZE is the fewest bytes one encoded T can take: what a list count is checked against
// before the list is reserved. Every integer, length, tag and index takes at least one byte.
template <class T>
constexpr std::size_t MIN_SIZE = 1;
// A hash is always its full raw bytes, never a varint.
template <>
constexpr std::size_t MIN_SIZE<ChunkHash> = ChunkHash::SIZE;
// A ChunkRef is a hash plus offset and len, which take at least one byte each.
template <>
constexpr std::size_t MIN_SIZE<ChunkRef> = ChunkHash::SIZE + 2;

// ---- Encoding

class Encoder {
 public:
  // encode_message has already written the variant index into `out`; this writer appends after it.
  explicit Encoder(std::vector<std::uint8_t>& out) : w_(out) {}

  // The field name matters only to DebugWriter; overload resolution on the field's type picks the
  // encoding.
  void operator()(std::string_view, const auto& field) { put(field); }

 private:
  void put(std::uint8_t v) { w_.u8(v); }
  void put(std::uint16_t v) { w_.u16(v); }
  void put(std::uint64_t v) { w_.u64(v); }
  void put(std::int64_t v) { w_.i64(v); }
  void put(const std::string& v) { w_.string(v); }
  void put(const std::vector<std::uint8_t>& v) { w_.bytes(v); }
  void put(const ChunkHash& v) { w_.hash(v); }
  // Writes the enumerator's underlying value as the index; Decoder maps it back through
  // durability_from_index.
  void put(DurabilityClass v) { w_.enum_index(static_cast<std::uint32_t>(v)); }
  // A nested record is written inline, its fields in order, with no tag or length in front.
  void put(const ChunkRef& v) { fields(v, *this); }
  void put(const Manifest& v) { fields(v, *this); }
  template <class T>
  void put(const std::optional<T>& v) {
    w_.presence(v.has_value());
    // An absent value is just the 0 tag byte.
    if (v) put(*v);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    // The count is written before the elements; bytes and strings have their own overloads, so
    // they are not encoded element by element.
    w_.length(v.size());
    for (const T& e : v) put(e);
  }

  BodyWriter w_;
};

// ---- Decoding

// Decoder fills fields in order and remembers the first failure; once failed it reads nothing
// more, so a list whose elements fail stops at the first one.
class Decoder {
 public:
  explicit Decoder(BodyReader& r) : r_(r) {}

  template <class T>
  void operator()(std::string_view, T& field) {
    // After a failure the remaining fields keep their default values, and decode_variant discards
    // the record anyway.
    if (!failed_) get(field);
  }

  // error is the first failure met, if any.
  std::optional<DecodeError> error() const {
    if (!failed_) return std::nullopt;
    return error_;
  }

 private:
  void fail(DecodeError e) {
    failed_ = true;
    error_ = e;
  }
  template <class T>
  void take(T& out, Decoded<T> in) {
    if (in) {
      out = std::move(*in);
    } else {
      fail(in.error());
    }
  }

  void get(std::uint8_t& v) { take(v, r_.u8()); }
  void get(std::uint16_t& v) { take(v, r_.u16()); }
  void get(std::uint64_t& v) { take(v, r_.u64()); }
  void get(std::int64_t& v) { take(v, r_.i64()); }
  void get(std::string& v) { take(v, r_.string()); }
  void get(std::vector<std::uint8_t>& v) { take(v, r_.bytes()); }
  void get(ChunkHash& v) { take(v, r_.hash()); }
  void get(DurabilityClass& v) {
    auto index = r_.enum_index(DURABILITY_CLASS_COUNT);
    if (!index) {
      fail(index.error());
    } else {
      // The index is below DURABILITY_CLASS_COUNT here, since enum_index refused anything else.
      v = *durability_from_index(*index);
    }
  }
  void get(ChunkRef& v) { fields(v, *this); }
  void get(Manifest& v) { fields(v, *this); }
  template <class T>
  void get(std::optional<T>& v) {
    auto present = r_.presence();
    if (!present) {
      fail(present.error());
    } else if (*present) {
      get(v.emplace());
    }
  }
  template <class T>
  void get(std::vector<T>& v) {
    // MIN_SIZE<T> bounds the count by the bytes left; sizeof(T) charges the in-memory cost.
    // Example: a list of hashes needs ChunkHash::SIZE bytes for each element claimed.
    auto count = r_.list_count(MIN_SIZE<T>, sizeof(T));
    if (!count) {
      fail(count.error());
      return;
    }
    v.reserve(*count);  // bounded by the bytes left and the lists' budget: list_count checked both
    // Each element is appended before it is read, so a failure leaves a partly filled last
    // element; the loop then stops and the message is discarded.
    for (std::size_t i = 0; i < *count && !failed_; ++i) get(v.emplace_back());
  }

  BodyReader& r_;
  bool failed_ = false;
  DecodeError error_ = DecodeError::EndOfInput;  // meaningful only when failed_
};

template <std::size_t I>
Decoded<Message> decode_variant(BodyReader& r) {
  // The alternative is default-constructed and then filled in field order by the decoder.
  std::variant_alternative_t<I, Message> m;
  Decoder decoder(r);
  fields(m, decoder);
  if (auto error = decoder.error()) return std::unexpected(*error);
  return Message(std::in_place_index<I>, std::move(m));
}

template <std::size_t... I>
constexpr auto make_decoders(std::index_sequence<I...>) {
  return std::array<Decoded<Message> (*)(BodyReader&), sizeof...(I)>{&decode_variant<I>...};
}

constexpr auto DECODERS = make_decoders(std::make_index_sequence<MESSAGE_VARIANT_COUNT>{});

// ---- Debug form

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  // record writes `Name { a: 1, b: 2 }`, or just `Name` for a record without fields.
  template <class M>
  void record(std::string_view name, const M& m) {
    // Example: a record with one field `class` gives `Ack { class: … }`; a record without fields
    // leaves `first` true and prints only its name.
    out_ += name;
    bool first = true;
    fields(m, [&](std::string_view field, const auto& value) {
      out_ += first ? " { " : ", ";
      first = false;
      out_ += field;
      out_ += ": ";
      put(value);
    });
    if (!first) out_ += " }";
  }

 private:
  void put(std::uint8_t v) { out_ += std::to_string(v); }
  void put(std::uint16_t v) { out_ += std::to_string(v); }
  void put(std::uint64_t v) { out_ += std::to_string(v); }
  void put(std::int64_t v) { out_ += std::to_string(v); }
  void put(const std::string& v) { quote(v); }
  void put(const ChunkHash& v) { out_ += debug_string(v); }
  void put(DurabilityClass v) { out_ += variant_name(v); }
  void put(const ChunkRef& v) { record("ChunkRef", v); }
  void put(const Manifest& v) { record("Manifest", v); }
  template <class T>
  void put(const std::optional<T>& v) {
    if (!v) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    put(*v);
    out_ += ')';
  }
  // A byte string is written as a list of its decimal byte values, like any other list.
  template <class T>
  void put(const std::vector<T>& v) {
    out_ += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out_ += ", ";
      put(v[i]);
    }
    out_ += ']';
  }

 public:
  // quote writes `s` in double quotes, escaping quotes, backslashes and control characters
  // (C0, DEL and the C1 range U+0080..U+009F). Other characters are written as they are.
  void quote(std::string_view s) {
    out_ += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // At the end of the string `next` is 0, outside 80..9F, so a trailing C2 byte is copied as
      // it is.
      const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\0':
          out_ += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            escape_code_point(c);
          } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape_code_point(next);
            ++i;
          } else {
            // Every other byte, including the rest of multi-byte UTF-8, is copied unchanged.
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  // escape_code_point writes \u{..} with lowercase hexadecimal digits and no leading zeros.
  void escape_code_point(unsigned cp) {
    static constexpr char HEX[] = "0123456789abcdef";
    out_ += "\\u{";
    if (cp >= 0x10) out_ += HEX[cp >> 4];
    out_ += HEX[cp & 0xF];
    out_ += '}';
  }

 private:
  std::string& out_;
};

}  // namespace

// Gives the same quoting that the debug form uses for string fields, for use elsewhere.
std::string quoted(std::string_view text) {
  std::string out;
  DebugWriter(out).quote(text);
  return out;
}

void encode_message(const Message& message, std::vector<std::uint8_t>& out) {
  // The index goes first as a u32 varint: Stat, index 11, starts with 0B.
  BodyWriter(out).enum_index(static_cast<std::uint32_t>(message.index()));
  Encoder encoder(out);
  std::visit([&](const auto& m) { fields(m, encoder); }, message);
}

Decoded<Message> decode_message(BodyReader& reader) {
  // Bounding the index by MESSAGE_VARIANT_COUNT keeps the DECODERS lookup inside the array.
  auto index = reader.enum_index(MESSAGE_VARIANT_COUNT);
  if (!index) return std::unexpected(index.error());
  return DECODERS[*index](reader);
}

std::string_view message_name(const Message& message) { return MESSAGE_NAMES[message.index()]; }

std::string debug_string(const Message& message) {
  std::string out;
  DebugWriter writer(out);
  // Each variant prints under its wire name, with its fields listed in wire order.
  std::visit([&](const auto& m) { writer.record(message_name(message), m); }, message);
  return out;
}

}  // namespace kelvo
