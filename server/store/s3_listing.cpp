/*
 * Pulls entries, truncation state and error codes out of S3's XML answers by plain substring
 * search. element finds the first <name>…</name> pair at or after an offset and reports where it
 * ends. That lets parse_s3_list_page walk Contents blocks one after another and search inside each
 * one. unescaped turns entity references back into characters, and iso_seconds turns timestamps
 * into seconds, using decimal_number for each field. A tag is found only when written exactly as
 * <Name>, with no attributes or spaces.
 */
#include "server/store/s3_listing.h"

#include <charconv>
#include <ctime>
#include <optional>

namespace kelvo::server {
namespace {

// element is the text between <name> and </name> in `xml` from `from` on, with where it ends.
struct Element {
  std::string_view text;
  // Index just past the closing tag, where the next search may start.
  std::size_t end = std::string_view::npos;
};

std::optional<Element> element(std::string_view xml, std::string_view name, std::size_t from = 0) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  // Nesting is not tracked: the first matching closing tag after the opening one ends the text.
  const std::size_t start = xml.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t text_at = start + open.size();
  const std::size_t stop = xml.find(close, text_at);
  if (stop == std::string_view::npos) return std::nullopt;
  return Element{xml.substr(text_at, stop - text_at), stop + close.size()};
}

// unescaped replaces XML's predefined entities and numeric references below 128.
std::optional<std::string> unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semi = text.find(';', i);
    // At most 7 characters may sit between '&' and ';'. A stray '&' far from any ';' is therefore
    // refused rather than swallowing text. For "&#x41;", semi - i is 5.
    if (semi == std::string_view::npos || semi - i > 8) return std::nullopt;
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      // Only a lowercase 'x' marks hex. "#x41" reads "41" in base 16, giving 65, that is 'A'.
      // Values of 0 or above 127 are refused, so references only ever yield ASCII without NUL.
      const bool hex = entity[1] == 'x';
      unsigned value = 0;
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
      if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 127) return std::nullopt;
      out += static_cast<char>(value);
    } else
      return std::nullopt;
    // Jumps to the semicolon; the loop's ++i then moves past it.
    i = semi;
  }
  return out;
}

// iso_seconds reads "2026-01-02T03:04:05.000Z" (fraction optional) as seconds since 1970.
std::optional<std::int64_t> iso_seconds(std::string_view text) {
  // Fields sit at fixed positions: year 0-3, month 5-6, day 8-9, hour 11-12, minute 14-15, second
  // 17-18. Twenty characters cover those and the final 'Z'. Anything between the seconds and the
  // 'Z', such as a fraction, is not examined.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text.back() != 'Z')
    return std::nullopt;
  auto field = [&](std::size_t at, std::size_t len) { return decimal_number(text.substr(at, len)); };
  auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2), minute = field(14, 2),
       second = field(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Day 31 passes for any month, and second 60 passes too; timegm normalizes such values into the
  // following day or minute instead of failing.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(*year) - 1900;
  tm.tm_mon = static_cast<int>(*month) - 1;
  tm.tm_mday = static_cast<int>(*day);
  tm.tm_hour = static_cast<int>(*hour);
  tm.tm_min = static_cast<int>(*minute);
  tm.tm_sec = static_cast<int>(*second);
  // timegm reads tm as UTC, matching the 'Z' suffix; mktime would apply the local zone.
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::expected<ListPage, std::string> parse_s3_list_page(std::string_view xml) {
  // Without this check, an error body would parse as an empty, untruncated page.
  if (xml.find("<ListBucketResult") == std::string_view::npos) return std::unexpected("not a bucket listing");
  ListPage page;
  std::size_t from = 0;
  // Key, Size and LastModified are searched only inside the current Contents text, so a field
  // missing from one entry cannot be taken from the next.
  while (auto contents = element(xml, "Contents", from)) {
    from = contents->end;
    auto key = element(contents->text, "Key");
    auto size = element(contents->text, "Size");
    auto modified = element(contents->text, "LastModified");
    if (!key || !size || !modified) return std::unexpected("an entry lacks its key, size or date");
    ListedObject object;
    auto key_text = unescaped(key->text);
    auto bytes = decimal_number(size->text);
    auto seconds = iso_seconds(modified->text);
    // Both an empty key and a malformed entity are refused.
    if (!key_text || key_text->empty()) return std::unexpected("an entry's key is malformed");
    if (!bytes) return std::unexpected("an entry's size is malformed");
    if (!seconds) return std::unexpected("an entry's date is malformed");
    page.objects.push_back({std::move(*key_text), *bytes, *seconds});
  }
  auto truncated = element(xml, "IsTruncated");
  // Anything other than exactly "true", or no element at all, marks the last page.
  page.truncated = truncated && truncated->text == "true";
  if (page.truncated) {
    auto token = element(xml, "NextContinuationToken");
    auto token_text = token ? unescaped(token->text) : std::nullopt;
    // A truncated page must carry a non-empty token, or the listing could not continue.
    if (!token_text || token_text->empty()) return std::unexpected("a truncated listing without a continuation token");
    page.next_token = std::move(*token_text);
  }
  return page;
}

std::string s3_error_code(std::string_view xml) {
  auto code = element(xml, "Code");
  // A code longer than 64 bytes yields empty, as do a missing Code element and a malformed entity.
  if (!code || code->text.size() > 64) return "";
  auto text = unescaped(code->text);
  return text ? *text : "";
}

std::optional<std::uint64_t> decimal_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars refuses a sign, leading spaces and values above 2^64-1. The end check refuses
  // trailing text, so "12a" gives nothing.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace kelvo::server
