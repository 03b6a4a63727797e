// What the fuzz targets of text parsers share: one input cut into a fixed number of fields
// (at line feeds; missing ones are empty), and a check that stops the run on a broken invariant.
#pragma once

#include <cstdlib>
#include <string_view>
#include <vector>

namespace kelvo::fuzz {

inline std::vector<std::string_view> split_fields(std::string_view input, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) break;
    fields.push_back(input.substr(0, newline));
    input.remove_prefix(newline + 1);
  }
  fields.push_back(input);
  fields.resize(count);
  return fields;
}

inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace kelvo::fuzz
