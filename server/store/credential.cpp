/*
 * Parses an authentication blob into a credential: "login" or "photo" followed by a zero byte
 * gives a two-field password or photo credential, and anything else becomes a token of the whole
 * text.
 */
#include "server/store/credential.h"

#include <string_view>

namespace kelvo::server {
namespace {

// split_after cuts "<name>\0<email>\0<rest>" into email and rest when `text` starts with
// `name` and a 0x00 byte.
std::optional<std::pair<std::string, std::string>> split_after(std::string_view text, std::string_view name) {
  const std::string head = std::string(name) + '\0';
  if (text.substr(0, head.size()) != head) return std::nullopt;
  text.remove_prefix(head.size());
  const auto end = text.find('\0');
  if (end == std::string_view::npos) return std::nullopt;
  // For "login\0me\0pw" this gives ("me", "pw"); the rest keeps any later zero bytes.
  return std::pair{std::string(text.substr(0, end)), std::string(text.substr(end + 1))};
}

bool starts_form(std::string_view text, std::string_view name) {
  // A byte must follow name, so "login" alone, or "loginX", falls through to a token.
  return text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '\0';
}

}  // namespace

std::optional<Credential> parse_credential(std::span<const std::uint8_t> auth) {
  const std::string_view text(reinterpret_cast<const char*>(auth.data()), auth.size());
  if (starts_form(text, "login")) {
    auto parts = split_after(text, "login");
    // A marked prefix lacking the second zero byte is rejected, not taken as a token.
    if (!parts) return std::nullopt;
    return PasswordCredential{std::move(parts->first), std::move(parts->second)};
  }
  if (starts_form(text, "photo")) {
    auto parts = split_after(text, "photo");
    if (!parts) return std::nullopt;
    return PhotoCredential{std::move(parts->first), std::move(parts->second)};
  }
  return TokenCredential{std::string(text)};
}

}  // namespace kelvo::server
