/*
 * Turns wire indexes into DurabilityClass values. Each class's display and variant names come from
 * one table indexed by the enum's value.
 */
#include "core/content/durability.h"

#include <array>

namespace kelvo {
namespace {

struct Names {
  std::string_view display;
  std::string_view variant;
};

// Rows must stay in enumerator order, because the index is the enum value: row 2 is Wal because
// Wal is 2.
constexpr std::array<Names, DURABILITY_CLASS_COUNT> names{{
    {"cached", "Cached"},
    {"ram-replicated", "RamReplicated"},
    {"wal", "Wal"},
    {"durable", "Durable"},
}};

}  // namespace

std::optional<DurabilityClass> durability_from_index(std::uint32_t index) {
  // Rejecting 4 and above here keeps every class built from a wire index inside the names table.
  if (index >= DURABILITY_CLASS_COUNT) return std::nullopt;
  return static_cast<DurabilityClass>(index);
}

std::string_view display_name(DurabilityClass c) { return names[static_cast<std::size_t>(c)].display; }

std::string_view variant_name(DurabilityClass c) { return names[static_cast<std::size_t>(c)].variant; }

}  // namespace kelvo
