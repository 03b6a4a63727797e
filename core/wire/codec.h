// Body codec: the compact binary encoding of message bodies, one primitive at a time.
//
// Values follow one another with no alignment, no field names and no field count; the reader must
// know the type it reads. u8 is one raw byte; u16, u32, u64 and every length or count are
// variable-length integers (7 bits per byte, least significant group first, bit 7 set when
// another byte follows); i64 is zig-zag mapped to u64; strings and byte strings carry a u64 length;
// a ChunkHash is 32 raw bytes; an optional value is a presence byte 0/1 and the value; a list is a
// u64 count and the elements; an enumeration is its index as a u32.
//
//   std::vector<std::uint8_t> out;
//   BodyWriter w(out);
//   w.u64(300);                     // AC 02
//   w.string("a/b");                // 03 61 2F 62
//
//   BodyReader r(out);
//   auto size = r.u64();            // 300
//   auto key = r.string();          // "a/b"
//   if (!key) report(to_string(key.error()));
//
// The reader never allocates more than its input can back: a string, byte string or list whose
// declared length cannot fit in the bytes left fails with EndOfInput before anything is reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/chunk.h"

namespace kelvo {

// DecodeError is the first problem a reader met in a body.
enum class DecodeError : std::uint8_t {
  EndOfInput,    // the body ends before the value is complete
  BadVarint,     // a variable-length integer is too long or overflows its type
  BadUtf8,       // a string is not valid UTF-8
  BadOptionTag,  // an optional value's presence byte is neither 0 nor 1
  BadVariant,    // an enumeration index is out of range
  SizeLimit,     // the lists of one body would take more than MAX_DECODED_LIST_BYTES once decoded
};

// MAX_DECODED_LIST_BYTES bounds the memory the elements of a body's lists may take once decoded.
// The bytes left bound how many elements a list can hold, but a one-byte empty string still
// decodes to a whole std::string: a 16 MiB frame of them would take half a gigabyte. Honest
// bodies stay far below (a frame full of chunk references takes about 20 MiB).
inline constexpr std::size_t MAX_DECODED_LIST_BYTES = 64 * 1024 * 1024;

// to_string gives the error's detail text, e.g. "Hit the end of buffer, expected more data".
std::string to_string(DecodeError error);

// Decoded is the result of reading one value.
template <class T>
using Decoded = std::expected<T, DecodeError>;

// is_valid_utf8 is true when `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// utf8_sequence_length is the length of the well-formed UTF-8 character `text` starts with (1 for
// ASCII), or 0 when it starts with none (or is empty): the same rules, one character at a time,
// for code that keeps the good characters of text and drops or replaces the rest.
std::size_t utf8_sequence_length(std::string_view text);

// BodyWriter appends encoded values to a caller's buffer. Writing cannot fail.
class BodyWriter {
 public:
  // BodyWriter appends to `out`, keeping what it already holds.
  explicit BodyWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  // i64 writes the zig-zag form: 0, -1, 1, -2 become 0, 1, 2, 3.
  void i64(std::int64_t v);
  // length writes a length or count (a u64).
  void length(std::size_t n) { varint(n); }
  void string(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void hash(const ChunkHash& h);
  // presence writes the tag of an optional value; the value, if any, follows.
  void presence(bool present) { out_.push_back(present ? 1 : 0); }
  // enum_index writes an enumeration's index (a u32).
  void enum_index(std::uint32_t index) { varint(index); }

 private:
  // varint writes the shortest variable-length form of `v`.
  void varint(std::uint64_t v);

  std::vector<std::uint8_t>& out_;
};

// BodyReader reads values from the front of a byte range and tracks its position. After a failed
// read the position means nothing: stop reading at the first failure.
class BodyReader {
 public:
  explicit BodyReader(std::span<const std::uint8_t> input) : input_(input) {}

  // position is the number of bytes consumed so far.
  std::size_t position() const { return pos_; }
  // remaining is the number of bytes not yet consumed.
  std::size_t remaining() const { return input_.size() - pos_; }

  Decoded<std::uint8_t> u8();
  // u16 accepts at most 3 bytes, the last at most 0x03.
  Decoded<std::uint16_t> u16();
  // u32 accepts at most 5 bytes, the last at most 0x0F.
  Decoded<std::uint32_t> u32();
  // u64 accepts at most 10 bytes, the last at most 0x01.
  Decoded<std::uint64_t> u64();
  Decoded<std::int64_t> i64();
  // string fails with EndOfInput when the length points past the end, BadUtf8 when the bytes are
  // not UTF-8.
  Decoded<std::string> string();
  Decoded<std::vector<std::uint8_t>> bytes();
  Decoded<ChunkHash> hash();
  // presence reads an optional value's tag: false for 0, true for 1, BadOptionTag otherwise.
  Decoded<bool> presence();
  // enum_index reads an enumeration index and fails with BadVariant when it is `count` or more.
  Decoded<std::uint32_t> enum_index(std::uint32_t count);
  // list_count reads a list's element count and fails with EndOfInput when that many elements of
  // at least `min_element_size` bytes each cannot fit in the bytes left, and with SizeLimit when
  // that many elements of `element_size` bytes in memory would take this body's lists past
  // MAX_DECODED_LIST_BYTES; so the caller may reserve the count safely. A `min_element_size` of 0
  // counts as 1.
  Decoded<std::size_t> list_count(std::size_t min_element_size, std::size_t element_size);

 private:
  // varint reads a variable-length integer of at most `max_bytes` bytes whose last permitted byte
  // is at most `last_max`.
  Decoded<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_max);
  // take consumes `n` bytes, or fails with EndOfInput when fewer are left. `n` is a declared
  // u64 length, compared before any narrowing.
  Decoded<std::span<const std::uint8_t>> take(std::uint64_t n);

  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  // list_bytes_left is what this body's lists may still take in memory.
  std::size_t list_bytes_left_ = MAX_DECODED_LIST_BYTES;
};

}  // namespace kelvo
