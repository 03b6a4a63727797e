#include "server/web/web_exchange.h"

#include <charconv>

namespace kelvo::server::web {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view WebRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return {};
}

std::optional<std::uint64_t> WebRequest::content_length() const {
  const std::string_view text = header("Content-Length");
  if (text.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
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
