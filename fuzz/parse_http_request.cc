// Fuzzes the web face's HTTP grammars with what a client controls. The input holds, one per line,
// a request target and the values of Range, If-None-Match, If-Range, Accept and Host. Every parser
// either refuses cleanly or answers within its contract: ranges inside the body, labels that are
// DNS labels, headers without control bytes, percent-encoding that decodes back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fields.h"
#include "server/web/http/accept.h"
#include "server/web/http/byte_range.h"
#include "server/web/http/content_disposition.h"
#include "server/web/http/entity_tag.h"
#include "server/web/http/host_route.h"
#include "server/web/http/http_date.h"
#include "server/web/http/request_target.h"

namespace {

using namespace kelvo::server::web;

// The six fields are, in order, the request target, Range, If-None-Match, If-Range, Accept and
// Host. split_fields pads missing ones with empty views, so every index used below exists.
constexpr std::size_t kFields = 6;

using kelvo::fuzz::check;

// A target that parses must have a path starting with '/', and neither the path nor any query name
// or value may hold a NUL byte.
void fuzz_target(std::string_view raw) {
  auto target = parse_request_target(raw);
  if (target) {
    check(target->path.starts_with('/'));
    check(target->path.find('\0') == std::string::npos);
    for (const auto& [name, value] : target->query) check((name + value).find('\0') == std::string::npos);
  }
  // For both slash modes, encoding the raw text and decoding it (second argument false) must give
  // the raw bytes back. Raw text holding a NUL must instead be refused when decoded.
  for (const bool keep_slash : {false, true}) {
    const std::string encoded = percent_encode(raw, keep_slash);
    const bool has_nul = raw.find('\0') != std::string_view::npos;
    const auto decoded = percent_decode(encoded, false);
    check(has_nul ? !decoded.has_value() : decoded == raw);
  }
  (void)percent_decode(raw, true);
}

void fuzz_range(std::string_view header) {
  // Size 0 leaves no byte that a range could cover, and UINT64_MAX tests the top of the range. A
  // Partial answer must keep first <= last < size, and any other kind must report length 0.
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
    const RangeRequest range = parse_range(header, size);
    if (range.kind == RangeRequest::Partial) check(range.first <= range.last && range.last < size);
    if (range.kind != RangeRequest::Partial) check(range.length() == 0);
  }
}

void fuzz_host(std::string_view host) {
  (void)host_name(host);
  // The transfer domain carries a port and the S3 domain does not. A label must appear exactly
  // when the site is a page or a bucket, be at most 63 bytes, and use only lower-case letters,
  // digits and '-'.
  const HostRoute route = route_host(host, "transfer.localhost:8443", "s3.localhost");
  const bool labelled = route.site == Site::Page || route.site == Site::Bucket;
  check(labelled == !route.label.empty() && route.label.size() <= 63);
  check(route.label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos);
}

void fuzz_attachment(std::string_view name) {
  // Every byte of the header built from the name must be printable ASCII, whatever bytes the name
  // holds.
  const std::string header = attachment(name);
  for (const char c : header) check(c >= 0x20 && c < 0x7F);
}

void fuzz_dates(std::string_view input) {
  std::int64_t seconds = 0;
  // Up to the first eight input bytes become the timestamp in host byte order, and a shorter input
  // leaves the rest zero. Any value, negative or huge, must format to 29 characters for HTTP and
  // 24 for ISO 8601.
  std::memcpy(&seconds, input.data(), std::min(input.size(), sizeof seconds));
  check(http_date(seconds).size() == 29);
  check(iso8601_time(seconds).size() == 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> fields = kelvo::fuzz::split_fields(input, kFields);
  fuzz_target(fields[0]);
  fuzz_range(fields[1]);
  (void)none_match(fields[2], "\"ab12-3\"");
  (void)none_match(fields[2], fields[3]);
  (void)range_applies(fields[3], "\"ab12-3\"");
  (void)range_applies(fields[3], fields[2]);
  (void)wants_html(fields[4]);
  fuzz_host(fields[5]);
  // The attachment name and the timestamp are read from the whole input, not from one field.
  fuzz_attachment(input);
  fuzz_dates(input);
  return 0;
}
