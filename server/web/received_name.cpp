/*
 * Turns the name a visitor's browser sent into one storable segment. It keeps only the text after
 * the last separator, drops control characters and bytes that begin no valid UTF-8 sequence,
 * trims, and cuts long names on character boundaries. numbered appends a counter for names already
 * taken.
 */
#include "server/web/received_name.h"

#include "core/wire/codec.h"

namespace kelvo::server::web {
namespace {

// `character` is one whole sequence of one or more bytes. Single bytes below 0x20 and DEL count as
// controls, and so do two-byte C1 sequences.
bool is_control(std::string_view character) {
  const auto c = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) return c < 0x20 || c == 0x7F;
  // C1 controls are U+0080-U+009F: C2 80 - C2 9F.
  return character.size() == 2 && c == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0;
}

std::string clean_characters(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text.substr(i));
    // A zero length is taken as invalid input: one byte is dropped and scanning resumes at the
    // next byte.
    if (length == 0) {
      ++i;
      continue;
    }
    const std::string_view character = text.substr(i, length);
    if (!is_control(character)) out += character;
    i += length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '.')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.remove_suffix(1);
  return text;
}

std::size_t extension_start(std::string_view name) {
  // The search starts at index 1, so a leading dot belongs to the stem. ".bashrc" has no
  // extension, and "foto.tar.gz" gives 4.
  const auto dot = name.find('.', 1);
  return dot == std::string_view::npos ? name.size() : dot;
}

}  // namespace

std::string received_name(std::string_view sent) {
  const auto separator = sent.find_last_of("/\\");
  if (separator != std::string_view::npos) sent = sent.substr(separator + 1);
  const std::string clean = clean_characters(sent);
  std::string name(trim(clean));
  // With a 230-byte name ending in ".pdf", the stem is cut to 196 bytes and ".pdf" is added back,
  // giving 200. An extension over 20 bytes is not kept: the whole name is cut instead.
  if (name.size() > MAX_RECEIVED_NAME_BYTES) {
    const std::size_t dot = extension_start(name);
    const std::string_view extension = std::string_view(name).substr(dot);
    if (extension.size() <= 20) {
      name = cut_to_characters(std::string_view(name).substr(0, dot), MAX_RECEIVED_NAME_BYTES - extension.size()) +
             std::string(extension);
    } else {
      name = cut_to_characters(name, MAX_RECEIVED_NAME_BYTES);
    }
    // The cut can leave spaces or dots at the end, so trimming runs again.
    name = std::string(trim(name));
  }
  return name.empty() ? "file" : name;
}

std::string cut_to_characters(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string numbered(std::string_view name, int n) {
  // A name with no extension just gets the suffix: numbered("notes", 3) gives "notes (3)".
  if (n < 2) return std::string(name);
  const std::size_t dot = extension_start(name);
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

}  // namespace kelvo::server::web
