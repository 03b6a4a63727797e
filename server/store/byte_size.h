// Byte size: the amounts of storage an operator writes on the command line ("500M", "5G", "1T").
//
// A size is a whole number, optionally followed by K, M, G or T (either case, optionally with
// "iB": 5G and 5GiB alike), each a power of 1024. Nothing else is accepted: no sign, no
// fraction, no space, no value above 2^64 - 1.
//
//   auto quota = parse_byte_size("5G");        // 5368709120
//   std::string text = format_byte_size(*quota);  // "5 GiB"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::server {

// parse_byte_size reads a size as above; nothing when the text is not one.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// format_byte_size writes a size in the largest unit that keeps it whole ("5 GiB", "1536 KiB",
// "12 bytes"), so that parse_byte_size of the number and unit letter gives it back.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace kelvo::server
