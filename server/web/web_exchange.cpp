/*
 * Implements the two request helpers and the plain text response builder. Header lookup compares
 * names case-insensitively and returns the first match in arrival order, or an empty view when
 * there is none.
 */
#include "server/web/web_exchange.h"

#include <charconv>

#include "server/web/http/http_text.h"

namespace kelvo::server::web {
std::string_view WebRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equals_ignoring_case(n, name)) return v;
  return {};
}

std::optional<std::uint64_t> WebRequest::content_length() const {
  const std::string_view text = header("Content-Length");
  if (text.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // from_chars must consume the whole value. "12abc", a sign, a blank or a number too large for 64
  // bits all give nullopt, as an absent header does; "0" gives 0.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return length;
}

WebResponse text_response(int status, std::string content_type, std::string body, Policy policy) {
  WebResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", std::move(content_type));
  response.body = std::move(body);
  response.policy = policy;
  return response;
}

}  // namespace kelvo::server::web
