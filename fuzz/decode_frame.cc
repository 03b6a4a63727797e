// Fuzzes frame decoding: any input either fails with an error value or decodes to a message whose
// encoding decodes back to an equal message and re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = kelvo::decode_frame(std::span(data, size));
  if (!decoded) {
    if (kelvo::to_string(decoded.error()).empty()) std::abort();
    return 0;
  }
  const auto encoded = kelvo::encode_frame(*decoded);
  auto again = kelvo::decode_frame(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  if (kelvo::encode_frame(*again) != encoded) std::abort();
  if (kelvo::debug_string(*decoded).empty()) std::abort();
  return 0;
}
