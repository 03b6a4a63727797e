// hex turns "0B 03 61" into bytes, so test vectors read as they are written in protocol notes.
#pragma once

#include <cstdint>
#include <sstream>
#include <string_view>
#include <vector>

namespace kelvo::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(text)};
  unsigned byte;
  while (in >> std::hex >> byte) out.push_back(static_cast<std::uint8_t>(byte));
  return out;
}

}  // namespace kelvo::test
