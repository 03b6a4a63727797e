// What the web face's handlers see and answer, apart from the HTTP library: a request with its
// decoded target and headers, a response whose body is text or is read piece by piece from
// the chunk files, and a receiver for request bodies that arrive in pieces.
//
//   Answer answer = site.answer(request);
//   if (auto* response = std::get_if<WebResponse>(&answer)) send(*response);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/web/http/request_target.h"

namespace kelvo::server::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  RequestTarget target;
  Headers headers;     // as received; names compare case-insensitively
  std::string client;  // the peer's address, for limits

  // header is the first value of `name`, or empty.
  std::string_view header(std::string_view name) const;
  // content_length is the declared body length, if any and well-formed.
  std::optional<std::uint64_t> content_length() const;
};

// BodyReader streams a response body: `read` fills `out` from `offset` of the body and returns
// how many bytes it wrote (at least one while the body lasts), or why it cannot go on.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual std::expected<std::size_t, std::string> read(std::uint64_t offset, std::span<char> out) = 0;
};

// Policy chooses the Content-Security-Policy of a response: the strict one of the pages, or a
// sandbox for content users stored (it must never run as part of the site).
enum class Policy { Page, Content };

struct WebResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // reader, when set, supplies `reader_size` bytes instead of `body`.
  std::unique_ptr<BodyReader> reader;
  std::uint64_t reader_size = 0;
  Policy policy = Policy::Page;
};

// RequestBody receives a request's body: `receive` takes each piece and answers early only to
// refuse; `finish` gives the response once the body is complete. A body dropped unfinished
// (the client went away) undoes whatever it had begun.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual std::optional<WebResponse> receive(std::span<const char> data) = 0;
  virtual WebResponse finish() = 0;
};

using Answer = std::variant<WebResponse, std::unique_ptr<RequestBody>>;

// text_response is a plain response with a body and its type.
WebResponse text_response(int status, std::string content_type, std::string body, Policy policy = Policy::Page);

}  // namespace kelvo::server::web
