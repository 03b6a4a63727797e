// DurabilityClass: the level of safety the server has reached for stored data.
//
// On the wire it is its index (0..3); towards the application and in texts it is its display
// name ("cached", "ram-replicated", "wal", "durable").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo {

enum class DurabilityClass : std::uint8_t { Cached = 0, RamReplicated = 1, Wal = 2, Durable = 3 };

// DURABILITY_CLASS_COUNT is one past the largest wire index; a larger index fails to decode.
inline constexpr std::uint32_t DURABILITY_CLASS_COUNT = 4;

// durability_from_index returns the class of a wire index, or nothing for 4 and above.
std::optional<DurabilityClass> durability_from_index(std::uint32_t index);

// display_name is the text form: "cached", "ram-replicated", "wal", "durable".
std::string_view display_name(DurabilityClass c);

// variant_name is the debug form: "Cached", "RamReplicated", "Wal", "Durable".
std::string_view variant_name(DurabilityClass c);

}  // namespace kelvo
