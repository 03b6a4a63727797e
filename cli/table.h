// Tables and texts for people: what the commands print without --json.
//
//   print_table({{"KEY", "SIZE"}, {"ada/a.txt", size_text(12)}});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::cli {

// size_text writes a byte count for people: "512 bytes", "1.5 MiB" (powers of 1024, as quotas are given).
std::string size_text(std::uint64_t bytes);

// time_text writes seconds since 1970 as the local date and time, "2026-12-13 11:30".
std::string time_text(std::int64_t seconds);

// print_table writes rows on standard output, each column as wide as its widest cell, two spaces
// apart (the first row is the heading).
void print_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace kelvo::cli
