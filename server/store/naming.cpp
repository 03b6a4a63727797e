/*
 * Validates the names the store accepts. Account names, bucket names and page handles are checked
 * by character class and length, e-mail addresses by shape, and passwords by UTF-8 length. Keys
 * and folders are checked by length and forbidden bytes, and folders also by their segments. Each
 * check depends only on its input; the check_ functions return the StoreError to report, or
 * nothing when the input passes.
 */
#include "server/store/naming.h"

#include <algorithm>

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Shared by bucket names (at least 3 bytes) and page handles (at least 1). The length test comes
// first, so front() and back() are never taken on an empty string.
bool is_dns_label(std::string_view s, std::size_t min_len) {
  if (s.size() < min_len || s.size() > 63) return false;
  if (!is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// is_dot_segment is true for the segments "." and "..", which name no folder of their own.
bool is_dot_segment(std::string_view segment) { return segment == "." || segment == ".."; }

bool has_dot_segment(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // With no slash left, substr to npos takes the rest, so the last segment is tested too:
    // "a/../b" finds "..", while "a/..b" does not. Empty segments pass here; check_folder catches
    // them through "//" and the end tests.
    if (is_dot_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_control(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool has_control_character(std::string_view text) { return std::any_of(text.begin(), text.end(), is_control); }

}  // namespace

bool is_account_name(std::string_view name) {
  // Unlike a DNS label, the name may end in '.', '_' or '-'; only its first byte must be a letter
  // or digit.
  if (name.empty() || name.size() > 63 || !is_lower_alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_lower_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_bucket_name(std::string_view name) { return is_dns_label(name, 3); }

bool is_page_handle(std::string_view handle) { return is_dns_label(handle, 1); }

bool is_email(std::string_view email) {
  if (email.size() < 3 || email.size() > 254) return false;
  const auto at = email.find('@');
  // An '@' at the start or as the last byte leaves one side empty; a second '@' is rejected on the
  // next line.
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size()) return false;
  if (email.find('@', at + 1) != std::string_view::npos) return false;
  return std::none_of(email.begin(), email.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

std::optional<StoreError> check_password(std::string_view password) {
  if (password.size() > 1024) return StoreError{Kind::InvalidPassword, "longer than 1024 bytes"};
  // Count code points: every byte that is not a UTF-8 continuation byte starts one.
  auto characters = std::count_if(password.begin(), password.end(),
                                  [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // For example, "héllo12" is 8 bytes but only 7 code points, so it fails.
  if (characters < 8) return StoreError{Kind::InvalidPassword, "fewer than 8 characters"};
  return std::nullopt;
}

std::optional<StoreError> check_key(std::string_view key, std::size_t max_bytes) {
  if (key.empty()) return StoreError{Kind::InvalidKey, "empty"};
  if (key.size() > max_bytes)
    return StoreError{Kind::InvalidKey, "longer than " + std::to_string(max_bytes) + " bytes"};
  if (key.find('\0') != std::string_view::npos) return StoreError{Kind::InvalidKey, "contains a NUL byte"};
  return std::nullopt;
}

std::optional<StoreError> check_key_in_home(const Account& account, std::string_view key, std::size_t max_bytes) {
  if (auto bad = check_key(key, max_bytes)) return bad;
  const std::string home = account.home_prefix();
  // A key shorter than the home prefix yields a shorter substr, so it fails the comparison too.
  if (key.substr(0, home.size()) != home) return StoreError{Kind::OutsideHome, std::string(key)};
  return std::nullopt;
}

std::optional<StoreError> check_folder(std::string_view folder, std::size_t max_bytes) {
  // Emptiness is tested first, and short-circuiting means front() and back() only ever see a
  // non-empty folder.
  const bool bad = folder.empty() || folder.size() > max_bytes || has_control_character(folder) ||
                   folder.front() == '/' || folder.back() == '/' || folder.find("//") != std::string_view::npos ||
                   has_dot_segment(folder);
  if (!bad) return std::nullopt;
  // The folder is echoed in the error, and from there in the log: without its control characters.
  std::string shown(folder.substr(0, std::min<std::size_t>(folder.size(), 200)));
  std::replace_if(shown.begin(), shown.end(), is_control, '?');
  return StoreError{Kind::InvalidFolder, shown};
}

}  // namespace kelvo::server
