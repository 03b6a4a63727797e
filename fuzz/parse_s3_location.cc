// Fuzzes the S3 location of `--chunks`: a location it reads has a bucket and prefix S3 allows,
// an endpoint with a scheme, and reads back the same when written out with every parameter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fields.h"
#include "server/store/s3_location.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvo::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto where = kelvo::server::parse_s3_location(text);
  if (!where) {
    check(!where.error().detail.empty());
    return 0;
  }
  check(where->bucket.size() >= 3 && where->bucket.size() <= 63);
  check(where->prefix.find("//") == std::string::npos && !where->prefix.starts_with('/') &&
        !where->prefix.ends_with('/'));
  check(where->endpoint.starts_with("http://") || where->endpoint.starts_with("https://"));
  check(where->endpoint.find('@') == std::string::npos);
  check(where->object_url(where->object_key("ab")).ends_with("/ab"));
  // Written out again (the credentials file aside, which may need escaping), it reads the same.
  std::string again = "s3://" + where->bucket + (where->prefix.empty() ? "" : "/" + where->prefix) +
                      "?endpoint=" + where->endpoint + "&region=" + where->region +
                      "&style=" + (where->path_style ? "path" : "virtual");
  auto reread = kelvo::server::parse_s3_location(again);
  check(reread.has_value());
  reread->credentials_file = where->credentials_file;
  check(*reread == *where);
  return 0;
}
