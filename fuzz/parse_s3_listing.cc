// Fuzzes what an object store answers to a listing or a failed request: a page it reads has
// keys, and a continuation token whenever it says there is more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_fields.h"
#include "server/store/s3_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelvo::fuzz::check;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  check(kelvo::server::s3_error_code(xml).size() <= 64);
  const auto page = kelvo::server::parse_s3_list_page(xml);
  if (!page) {
    check(!page.error().empty());
    return 0;
  }
  for (const auto& object : page->objects) check(!object.key.empty());
  check(!page->truncated || !page->next_token.empty());
  return 0;
}
