// Fuzzes what the drive reads back from its own files and its control socket. The first byte picks
// the reader: 0 the listing file, 1 the pins file, 2 a manifest file, 3 a control request. Any
// input either fails cleanly or decodes to a value whose encoding decodes back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "drive/control_socket.h"
#include "drive/listing.h"
#include "drive/manifest_cache.h"
#include "drive/pins.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto listing = kelvo::drive::decode_listing(input);
      if (!listing) {
        if (listing.error().empty()) std::abort();
        return 0;
      }
      auto again = kelvo::drive::decode_listing(kelvo::drive::encode_listing(*listing));
      if (!again || !(*again == *listing)) std::abort();
      return 0;
    }
    case 1: {
      auto pins = kelvo::drive::decode_pins(input);
      if (pins && kelvo::drive::decode_pins(kelvo::drive::encode_pins(*pins)) != pins) std::abort();
      return 0;
    }
    case 2: {
      auto manifest = kelvo::drive::decode_manifest_file(input);
      if (manifest && kelvo::drive::decode_manifest_file(kelvo::drive::encode_manifest_file(*manifest)) != manifest)
        std::abort();
      return 0;
    }
    default:
      (void)kelvo::drive::parse_control_request(
          std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
      return 0;
  }
}
