#include "server/web/http/byte_range.h"

#include <charconv>
#include <optional>

#include "server/web/http/http_text.h"

namespace kelvo::server::web {
namespace {

std::string_view trim(std::string_view text) { return trim_spaces(text); }

// parse_number reads a whole decimal number; nothing when empty, not all digits, or above 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// SingleRange is one asked-for range before it meets the body: first-last, first-, or -suffix.
struct SingleRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;  // with first; none for "first-"
  std::uint64_t suffix = 0;           // without first
};

std::optional<SingleRange> parse_one_range(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view before = trim(text.substr(0, dash));
  const std::string_view after = trim(text.substr(dash + 1));
  if (before.empty()) {
    auto suffix = parse_number(after);
    if (!suffix) return std::nullopt;
    return SingleRange{std::nullopt, std::nullopt, *suffix};
  }
  auto first = parse_number(before);
  if (!first) return std::nullopt;
  if (after.empty()) return SingleRange{first, std::nullopt, 0};
  auto last = parse_number(after);
  if (!last || *last < *first) return std::nullopt;
  return SingleRange{first, last, 0};
}

// only_range is the one range of a "bytes=" set, or nothing when it holds none or several.
// Empty list elements (", ,") count for nothing, as in every HTTP list.
std::optional<std::string_view> only_range(std::string_view set) {
  std::optional<std::string_view> only;
  while (true) {
    const std::size_t comma = set.find(',');
    const std::string_view element = trim(set.substr(0, comma));
    if (!element.empty()) {
      if (only) return std::nullopt;
      only = element;
    }
    if (comma == std::string_view::npos) return only;
    set.remove_prefix(comma + 1);
  }
}

RangeRequest apply(const SingleRange& range, std::uint64_t size) {
  if (size == 0) return {RangeRequest::Unsatisfiable};
  if (!range.first) {
    if (range.suffix == 0) return {RangeRequest::Unsatisfiable};
    const std::uint64_t first = range.suffix >= size ? 0 : size - range.suffix;
    return {RangeRequest::Partial, first, size - 1};
  }
  if (*range.first >= size) return {RangeRequest::Unsatisfiable};
  const std::uint64_t last = range.last && *range.last < size ? *range.last : size - 1;
  return {RangeRequest::Partial, *range.first, last};
}

}  // namespace

RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  const std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !equals_ignoring_case(trim(header.substr(0, equals)), "bytes")) return {};
  auto asked = only_range(header.substr(equals + 1));
  if (!asked) return {};
  auto range = parse_one_range(*asked);
  if (!range) return {};
  return apply(*range, size);
}

}  // namespace kelvo::server::web
