/*
 * Checks that durability_from_index maps 0 to 3 onto the four DurabilityClass values and refuses 4
 * and above, up to UINT32_MAX, and that each value has a lowercase hyphenated display name and a
 * variant name spelled like its enumerator.
 */
#include "core/content/durability.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(DurabilityClass, IndicesAndNames) {
  struct Case {
    std::uint32_t index;
    DurabilityClass value;
    std::string_view display;
    std::string_view variant;
  };
  const Case cases[] = {
      {0, DurabilityClass::Cached, "cached", "Cached"},
      {1, DurabilityClass::RamReplicated, "ram-replicated", "RamReplicated"},
      {2, DurabilityClass::Wal, "wal", "Wal"},
      {3, DurabilityClass::Durable, "durable", "Durable"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durability_from_index(c.index), c.value);
    EXPECT_EQ(display_name(c.value), c.display);
    EXPECT_EQ(variant_name(c.value), c.variant);
  }
  EXPECT_EQ(durability_from_index(4), std::nullopt);
  EXPECT_EQ(durability_from_index(UINT32_MAX), std::nullopt);
}

}  // namespace
}  // namespace kelvo
