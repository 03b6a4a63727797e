// ByteRange: the Range request header (RFC 9110 §14), for one representation of a known size.
//
// Only one range is served. A header the server does not understand, or one asking for several
// ranges, is ignored (the whole body answers with 200), as RFC 9110 allows; a single range that
// lies wholly outside the body answers 416.
//
//   auto range = parse_range(header, size);
//   if (range.kind == RangeRequest::Unsatisfiable) return status_416(size);
//   if (range.kind == RangeRequest::Partial) serve(range.first, range.last);   // inclusive
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvo::server::web {

struct RangeRequest {
  enum Kind {
    Whole,          // no header, another unit, bad syntax, several ranges: send everything (200)
    Partial,        // bytes first..last, both inclusive, last < size (206)
    Unsatisfiable,  // one well-formed range that selects nothing of the body (416)
  };
  Kind kind = Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive

  std::uint64_t length() const { return kind == Partial ? last - first + 1 : 0; }
};

// parse_range reads `header` (the value of Range, possibly empty) against a body of `size`
// bytes. "bytes=a-b" (b clamped to size-1), "bytes=a-", "bytes=-n" (the last n bytes; n = 0
// is unsatisfiable); spaces around tokens are allowed; numbers that overflow 64 bits make the
// header invalid (Whole). Any range of an empty body is unsatisfiable.
RangeRequest parse_range(std::string_view header, std::uint64_t size);

}  // namespace kelvo::server::web
