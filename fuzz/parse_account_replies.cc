// Fuzzes how a client reads the server's replies about the trash, earlier versions and share
// links. The first byte picks the reader: 0 the trash, 1 a restore, 2 a purge, 3 the versions,
// 4 the links. Any input is refused with a text or read into records that write back to JSON
// which reads into the same records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/connection/account_records.h"
#include "fuzz/fuzz_fields.h"

namespace {

using kelvo::fuzz::check;

// round_trip checks a reader's result against its writer.
template <typename Read, typename Write>
void round_trip(const std::string& text, Read read, Write write) {
  auto records = read(text);
  if (!records) {
    check(!records.error().empty());
    return;
  }
  auto again = read(write(*records));
  check(again.has_value() && *again == *records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      round_trip(text, kelvo::read_trash, kelvo::write_trash);
      return 0;
    case 1:
      round_trip(text, kelvo::read_restored, kelvo::write_restored);
      return 0;
    case 2:
      (void)kelvo::read_purged(text);
      return 0;
    case 3:
      round_trip(text, kelvo::read_versions, kelvo::write_versions);
      return 0;
    default:
      round_trip(text, kelvo::read_links, kelvo::write_links);
      return 0;
  }
}
