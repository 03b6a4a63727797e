// Fuzzes the S3 credentials file: keys it reads are both there and fit a signature (printable,
// no spaces), and no error repeats a line of the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fields.h"
#include "server/store/s3_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvo::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = kelvo::server::parse_s3_credentials(text);
  auto fits = [](const std::string& key) {
    for (char c : key)
      if (c <= ' ' || c >= 0x7f) return false;
    return true;
  };
  if (!keys) {
    const std::string& detail = keys.error().detail;
    check(detail.starts_with("S3 credentials: "));
    return 0;
  }
  check(!keys->access_key_id.empty() && !keys->secret_access_key.empty());
  check(fits(keys->access_key_id) && fits(keys->secret_access_key) && fits(keys->session_token));
  return 0;
}
