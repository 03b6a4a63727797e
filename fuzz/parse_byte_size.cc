// Fuzzes how an operator's size ("500M", "5G") is read: a size that parses is a whole number of
// its unit, reads back from its plain digits, and a unit letter after its digits scales it or
// overflows, never wraps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fields.h"
#include "server/store/byte_size.h"

namespace {

using kelvo::fuzz::check;
using kelvo::server::format_byte_size;
using kelvo::server::parse_byte_size;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = parse_byte_size(text);
  if (!bytes) return 0;
  check(!text.empty() && text.front() >= '0' && text.front() <= '9');
  check(parse_byte_size(std::to_string(*bytes)) == bytes);
  const auto kibibytes = parse_byte_size(std::to_string(*bytes) + "K");
  check(kibibytes ? *kibibytes == *bytes * 1024 && *kibibytes / 1024 == *bytes : *bytes > (UINT64_MAX >> 10));
  check(!format_byte_size(*bytes).empty());
  return 0;
}
