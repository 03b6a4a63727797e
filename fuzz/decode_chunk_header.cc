// Fuzzes chunk header decoding: any input either fails with an error value or decodes to a header
// that encodes back to exactly the first 41 input bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/wire/chunk_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = kelvo::decode_chunk_header(std::span(data, size));
  if (!decoded) {
    if (kelvo::to_string(decoded.error()).empty()) std::abort();
    return 0;
  }
  if (decoded->len > kelvo::MAX_CHUNK_LEN) std::abort();
  const auto encoded = kelvo::encode_chunk_header(decoded->hash, decoded->len);
  if (!std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  auto again = kelvo::decode_chunk_header(encoded);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
