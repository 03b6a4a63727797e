/*
 * Encodes and decodes the primitives of message bodies. BodyWriter appends varints, zig-zag
 * integers, length-prefixed strings and raw hashes to a caller's vector, and BodyReader reads them
 * back from a span, advancing one position and failing with a DecodeError. Strings are checked as
 * UTF-8 by a loop that skips ASCII runs a word at a time and checks each multi-byte sequence
 * against the ranges its lead byte allows. list_count draws every list read through one reader
 * from a single memory budget.
 */
#include "core/wire/codec.h"

#include <cstring>

namespace kelvo {

std::string to_string(DecodeError error) {
  switch (error) {
    case DecodeError::EndOfInput:
      return "Hit the end of buffer, expected more data";
    case DecodeError::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case DecodeError::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeError::BadOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeError::BadVariant:
      return "Deserialization failed: enum variant index out of range";
    case DecodeError::SizeLimit:
      return "the size limit has been reached";
  }
  // Reached only for a value outside the enumerators, since every case of the switch returns.
  return "Deserialization failed";
}

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// ascii_prefix returns how many leading bytes are below 0x80, eight at a time where it can.
std::size_t ascii_prefix(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // memcpy avoids an unaligned load, and the mask tests the high bit of all eight bytes at once;
    // byte order does not matter because any hit drops to the byte loop below.
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < bytes.size() && bytes[i] < 0x80) ++i;
  return i;
}

// sequence_length returns the length of the well-formed sequence starting at `s[0]`, or 0.
// The ranges of the second byte rule out overlong forms (E0, F0), surrogates (ED) and code
// points above U+10FFFF (F4).
std::size_t sequence_length(std::span<const std::uint8_t> s) {
  const std::uint8_t lead = s[0];
  std::size_t len;
  // A continuation byte normally lies in 80..BF; the lead bytes below narrow this for the second
  // byte. Example: E0 9F 80 is refused because 9F is under A0.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size check comes before s[1] is read, so a sequence cut off by the end of the span returns
  // 0 without reading past it.
  if (s.size() < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!is_continuation(s[k])) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_prefix(bytes.subspan(i));
    if (i == bytes.size()) break;
    const std::size_t len = sequence_length(bytes.subspan(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // The ASCII case is answered here because sequence_length refuses lead bytes below 0x80.
  return bytes[0] < 0x80 ? 1 : sequence_length(bytes);
}

// ---- BodyWriter

void BodyWriter::varint(std::uint64_t v) {
  // Example 300: the first byte is the low seven bits with bit 7 set, AC; 300 >> 7 is 2, written
  // as 02.
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

// Example: -1 becomes FF..FE XOR FF..FF, which is 1, because v >> 63 is all ones for a negative v.
void BodyWriter::i64(std::int64_t v) {
  // Shift the unsigned form: left-shifting a negative signed value is undefined.
  u64((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void BodyWriter::string(std::string_view s) {
  // Inserting through uint8_t pointers lets the copy be one memmove, not a per-char conversion.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  length(s.size());
  out_.insert(out_.end(), p, p + s.size());
}

void BodyWriter::bytes(std::span<const std::uint8_t> b) {
  length(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

void BodyWriter::hash(const ChunkHash& h) { out_.insert(out_.end(), h.bytes.begin(), h.bytes.end()); }

// ---- BodyReader

Decoded<std::span<const std::uint8_t>> BodyReader::take(std::uint64_t n) {
  // The comparison is made on the full u64, so a huge declared length fails instead of wrapping
  // when narrowed.
  if (n > remaining()) return std::unexpected(DecodeError::EndOfInput);
  auto out = input_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += out.size();
  return out;
}

Decoded<std::uint64_t> BodyReader::varint(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ == input_.size()) return std::unexpected(DecodeError::EndOfInput);
    const std::uint8_t b = input_[pos_++];
    // The last permitted byte may only carry the bits the type has left, and no continuation.
    if (i + 1 == max_bytes && b > last_max) return std::unexpected(DecodeError::BadVarint);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(DecodeError::BadVarint);  // unreachable: the last byte has no high bit
}

Decoded<std::uint8_t> BodyReader::u8() {
  if (pos_ == input_.size()) return std::unexpected(DecodeError::EndOfInput);
  return input_[pos_++];
}

Decoded<std::uint16_t> BodyReader::u16() {
  auto v = varint(3, 0x03);
  if (!v) return std::unexpected(v.error());
  // The cast loses nothing: the byte limits keep the value within 16 bits.
  return static_cast<std::uint16_t>(*v);
}

Decoded<std::uint32_t> BodyReader::u32() {
  auto v = varint(5, 0x0F);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Decoded<std::uint64_t> BodyReader::u64() { return varint(10, 0x01); }

Decoded<std::int64_t> BodyReader::i64() {
  auto u = u64();
  if (!u) return std::unexpected(u.error());
  // 0 - (u & 1) is all ones for an odd u; example 3 gives 1 XOR all ones, which is -2.
  return static_cast<std::int64_t>((*u >> 1) ^ (0 - (*u & 1)));
}

Decoded<std::string> BodyReader::string() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  auto raw = take(*len);  // checks the length against the input before anything is allocated
  if (!raw) return std::unexpected(raw.error());
  if (!is_valid_utf8(*raw)) return std::unexpected(DecodeError::BadUtf8);
  return std::string(reinterpret_cast<const char*>(raw->data()), raw->size());
}

Decoded<std::vector<std::uint8_t>> BodyReader::bytes() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  auto raw = take(*len);
  if (!raw) return std::unexpected(raw.error());
  return std::vector<std::uint8_t>(raw->begin(), raw->end());
}

Decoded<ChunkHash> BodyReader::hash() {
  auto raw = take(ChunkHash::SIZE);
  if (!raw) return std::unexpected(raw.error());
  ChunkHash h;
  std::memcpy(h.bytes.data(), raw->data(), ChunkHash::SIZE);
  return h;
}

Decoded<bool> BodyReader::presence() {
  auto tag = u8();
  if (!tag) return std::unexpected(tag.error());
  if (*tag > 1) return std::unexpected(DecodeError::BadOptionTag);
  return *tag == 1;
}

Decoded<std::uint32_t> BodyReader::enum_index(std::uint32_t count) {
  auto index = u32();
  if (!index) return std::unexpected(index.error());
  if (*index >= count) return std::unexpected(DecodeError::BadVariant);
  return *index;
}

Decoded<std::size_t> BodyReader::list_count(std::size_t min_element_size, std::size_t element_size) {
  auto count = u64();
  if (!count) return std::unexpected(count.error());
  if (min_element_size == 0) min_element_size = 1;
  if (element_size == 0) element_size = 1;
  // Dividing, not multiplying, avoids overflow. Example: 10 bytes left and a minimum of 32 allow
  // no elements at all.
  if (*count > remaining() / min_element_size) return std::unexpected(DecodeError::EndOfInput);
  if (*count > list_bytes_left_ / element_size) return std::unexpected(DecodeError::SizeLimit);
  // Cannot overflow, since count is at most list_bytes_left_ / element_size; nested lists draw
  // from the same budget.
  list_bytes_left_ -= static_cast<std::size_t>(*count) * element_size;
  return static_cast<std::size_t>(*count);
}

}  // namespace kelvo
