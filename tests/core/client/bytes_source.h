// BytesSource: the ChunkSource of content held in memory, for tests that upload it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/client/upload.h"

namespace kelvo {

// BytesSource hands out the slices of one buffer.
struct BytesSource : ChunkSource {
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return {};
  }
  std::vector<std::uint8_t> bytes;
};

}  // namespace kelvo
