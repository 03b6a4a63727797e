// Placeholders: the store writes SQL parameters as SQLite's numbered ?1, ?2, ...; PostgreSQL
// reads $1, $2, .... This is the one place that turns the first form into the second.
//
//   auto text = numbered_dollar_parameters("SELECT key FROM objects WHERE key > ?1 LIMIT ?2");
//   // "SELECT key FROM objects WHERE key > $1 LIMIT $2"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::server {

// numbered_dollar_parameters rewrites every ?N outside string literals ('...'), quoted names
// ("...") and comments (-- and /* */) as $N. Nothing when `sql` has a bare "?" (an unnumbered
// parameter, which PostgreSQL has no form for) or a literal, name or comment left open.
std::optional<std::string> numbered_dollar_parameters(std::string_view sql);

}  // namespace kelvo::server
