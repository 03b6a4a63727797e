// Fuzzes how the S3 face reads a request and answers it. The input holds, one per line, a request
// target, a method, a key and a continuation token. A listing that parses is rendered with the
// query's own strings, and tokens must be canonical: one token per key, each decoding back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fields.h"
#include "server/web/http/request_target.h"
#include "server/web/s3/s3_request.h"
#include "server/web/s3/s3_xml.h"

namespace {

using namespace kelvo::server::web;

constexpr std::size_t kFields = 4;

using kelvo::fuzz::check;

void fuzz_token(std::string_view token) {
  if (auto key = decode_continuation_token(token)) {
    check(key->size() <= 1024 && key->find('\0') == std::string::npos);
    check(continuation_token(*key) == token);
  }
  if (token.size() <= 1024 && token.find('\0') == std::string_view::npos)
    check(decode_continuation_token(continuation_token(token)) == token);
}

ListResult result_from(const RequestTarget& target, const ListRequest& request) {
  ListResult result;
  result.bucket = target.path;
  result.objects.push_back({request.prefix, target.path.size(), static_cast<std::int64_t>(target.path.size()) << 40,
                            "\"" + request.delimiter + "\""});
  result.common_prefixes.push_back(request.delimiter);
  result.truncated = request.after.has_value();
  result.next_after = request.after.value_or("");
  return result;
}

void fuzz_list(const RequestTarget& target) {
  auto request = parse_list_request(target);
  if (!request) {
    check(request.error().code == S3ErrorCode::InvalidArgument && !request.error().message.empty());
    (void)error_xml(request.error(), target.path, target.value("prefix").value_or(""));
    return;
  }
  check(request->max_keys >= 0 && request->max_keys <= MAX_LIST_KEYS);
  check(request->version == 1 || request->version == 2);
  const std::string xml = list_result_xml(*request, result_from(target, *request));
  check(xml.find("</ListBucketResult>") != std::string::npos);
  (void)error_xml(S3Error{S3ErrorCode::NoSuchKey, request->prefix}, target.path, request->delimiter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> fields = kelvo::fuzz::split_fields(input, kFields);
  fuzz_token(fields[3]);
  auto target = parse_request_target(fields[0]);
  if (!target) return 0;
  const S3Operation operation = classify(fields[1], fields[2], *target);
  if (operation == S3Operation::ListObjects || fields[1].empty()) fuzz_list(*target);
  if (auto token = target->value("continuation-token")) fuzz_token(*token);
  return 0;
}
