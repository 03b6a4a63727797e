#include "server/store/placeholders.h"

namespace kelvo::server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// skip_quoted returns the position after the literal or name that opens at `at` with `quote`
// (a doubled quote stands for itself), or npos when it is not closed.
std::size_t skip_quoted(std::string_view sql, std::size_t at, char quote) {
  for (std::size_t i = at + 1; i < sql.size(); ++i) {
    if (sql[i] != quote) continue;
    if (i + 1 < sql.size() && sql[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

// skip_comment returns the position after the comment that opens at `at`, or npos when a block
// comment is not closed.
std::size_t skip_comment(std::string_view sql, std::size_t at) {
  if (sql[at] == '-') {
    const std::size_t end = sql.find('\n', at);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  const std::size_t end = sql.find("*/", at + 2);
  return end == std::string_view::npos ? end : end + 2;
}

bool opens_comment(std::string_view sql, std::size_t at) {
  if (at + 1 >= sql.size()) return false;
  return (sql[at] == '-' && sql[at + 1] == '-') || (sql[at] == '/' && sql[at + 1] == '*');
}

}  // namespace

std::optional<std::string> numbered_dollar_parameters(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    std::size_t end = i + 1;
    if (c == '\'' || c == '"') {
      end = skip_quoted(sql, i, c);
    } else if (opens_comment(sql, i)) {
      end = skip_comment(sql, i);
    } else if (c == '?') {
      if (i + 1 >= sql.size() || !is_digit(sql[i + 1])) return std::nullopt;
      out += '$';
      i += 1;
      continue;
    }
    if (end == std::string_view::npos) return std::nullopt;
    out.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace kelvo::server
