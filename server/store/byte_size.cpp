/*
 * Sizes are parsed and formatted in binary units. Parsing reads decimal digits with an overflow
 * check on each, reads the suffix through shift_of, then shifts with a second overflow check.
 * Formatting tries units from the largest down.
 */
#include "server/store/byte_size.h"

#include <array>

namespace kelvo::server {
namespace {

struct Unit {
  char letter;
  unsigned shift;
};

// Each shift is the unit's power of two, for example K = 1 << 10 = 1024.
constexpr std::array<Unit, 4> UNITS = {{{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}}};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// shift_of reads the unit after the digits: none, or a letter with an optional "iB".
std::optional<unsigned> shift_of(std::string_view unit) {
  if (unit.empty()) return 0u;
  const std::string_view rest = unit.substr(1);
  // After the letter there must be nothing or exactly "iB" in any case, so "5G" and "5gib" pass
  // but "5GB" fails.
  if (!rest.empty() && !(rest.size() == 2 && (rest[0] == 'i' || rest[0] == 'I') && upper(rest[1]) == 'B'))
    return std::nullopt;
  for (const Unit& u : UNITS)
    if (upper(unit.front()) == u.letter) return u.shift;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    // This rejects the digit before value * 10 + digit could exceed UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  const auto shift = shift_of(text.substr(digits));
  if (!shift) return std::nullopt;
  // For example, "16777216T" is 2^24 shifted by 40, and 2^24 > UINT64_MAX >> 40, so it is
  // rejected.
  if (*shift > 0 && value > (UINT64_MAX >> *shift)) return std::nullopt;
  return value << *shift;
}

std::string format_byte_size(std::uint64_t bytes) {
  for (auto u = UNITS.rbegin(); u != UNITS.rend(); ++u) {
    const std::uint64_t one = std::uint64_t{1} << u->shift;
    // For example, 1572864 is not a whole number of MiB, but it is 1536 KiB.
    if (bytes >= one && bytes % one == 0) return std::to_string(bytes >> u->shift) + " " + u->letter + "iB";
  }
  // Zero passes no unit, since bytes >= one fails, and becomes "0 bytes".
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace kelvo::server
