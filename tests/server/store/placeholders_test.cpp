/*
 * Checks numbered_dollar_parameters. It rewrites ?N placeholders to $N everywhere except inside
 * quoted literals, quoted names and comments. It gives nullopt for a bare ? and for a literal,
 * name or block comment left open.
 */
#include "server/store/placeholders.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

TEST(PlaceholdersTest, NumberedParametersBecomeDollarsOutsideLiteralsNamesAndComments) {
  struct Case {
    const char* name;
    const char* sql;
    // nullopt means the SQL must be refused rather than rewritten.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"none", "SELECT 1", "SELECT 1"},
      {"one", "SELECT key FROM objects WHERE key = ?1", "SELECT key FROM objects WHERE key = $1"},
      {"several, repeated, two digits", "VALUES (?1, ?2, ?1, ?12)", "VALUES ($1, $2, $1, $12)"},
      {"at the very end", "LIMIT ?3", "LIMIT $3"},
      {"next to operators", "used+?2>0", "used+$2>0"},
      {"in a string literal", "SELECT '?1', ?1", "SELECT '?1', $1"},
      {"a doubled quote inside a literal", "SELECT 'it''s ?1', ?2", "SELECT 'it''s ?1', $2"},
      {"in a quoted name", "SELECT \"?1\" FROM t WHERE x = ?1", "SELECT \"?1\" FROM t WHERE x = $1"},
      {"in a line comment", "SELECT ?1 -- not ?2\nFROM t", "SELECT $1 -- not ?2\nFROM t"},
      {"in a block comment", "SELECT /* ?9 */ ?1", "SELECT /* ?9 */ $1"},
      {"a minus that opens no comment", "SELECT 5 - ?1", "SELECT 5 - $1"},
      {"a bare parameter", "SELECT ?", std::nullopt},
      {"a bare parameter before a space", "WHERE a = ? AND b = ?2", std::nullopt},
      {"a literal left open", "SELECT 'open ?1", std::nullopt},
      {"a name left open", "SELECT \"open", std::nullopt},
      {"a block comment left open", "SELECT ?1 /* open", std::nullopt},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failing expectation with the case's name, so one loop serves every
    // row of the table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numbered_dollar_parameters(c.sql), c.want);
  }
}

}  // namespace
}  // namespace kelvo::server
