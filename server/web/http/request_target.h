// RequestTarget: the path and query of an HTTP request line (origin form), decoded.
//
// The server reads targets raw (the HTTP library's own unescaping is switched off), so this is
// the one place where percent-escapes are decoded. The path keeps "/" between segments and is
// never normalised: "." and ".." are ordinary text here, because keys are opaque strings that
// never name a file. A "%2F" decodes to "/" like any other byte.
//
//   auto target = parse_request_target("/l/3fa9?download=1");
//   if (!target) return bad_request();
//   target->path;                       // "/l/3fa9"
//   target->value("download");           // "1"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::server::web {

// MAX_TARGET_BYTES bounds a request target; longer ones are refused (414 by the caller).
inline constexpr std::size_t MAX_TARGET_BYTES = 8192;

struct RequestTarget {
  // path is the decoded path, starting with "/" ("+" stays "+").
  std::string path;
  // query holds the decoded parameters in order ("+" reads as a space); a parameter without
  // "=" has an empty value.
  std::vector<std::pair<std::string, std::string>> query;

  // has is true when the query names `name` (with or without a value).
  bool has(std::string_view name) const;
  // value is the first value of `name`, or nothing.
  std::optional<std::string> value(std::string_view name) const;
};

// parse_request_target decodes an origin-form target. Nothing for: an empty target, one not
// starting with "/", longer than MAX_TARGET_BYTES, a bad escape ("%", "%4", "%zz"), or a path
// or query that decodes to a NUL byte.
std::optional<RequestTarget> parse_request_target(std::string_view raw);

// percent_decode decodes %XX escapes (and "+" as a space when `plus_is_space`); nothing on a
// bad escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

// percent_encode escapes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~), and "/"
// too unless `keep_slash`: the form S3 uses for keys and RFC 5987 for file names.
std::string percent_encode(std::string_view text, bool keep_slash);

}  // namespace kelvo::server::web
