#include "server/store/sql.h"
#include "server/store/sqlite_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <limits>

namespace kelvo::server {
namespace {

template <class T>
using Result = std::expected<T, StoreError>;

// Two rows: (1, "ada", NULL, 7, x'0102') and (2, "bob", "note", NULL, NULL).
constexpr Migration STEPS[] = {{1, R"sql(
CREATE TABLE t (k INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, note TEXT, n INTEGER, data BLOB) STRICT;
INSERT INTO t VALUES (1, 'ada', NULL, 7, x'0102'), (2, 'bob', 'note', NULL, NULL);
)sql"}};

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-sql-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto db = SqliteDatabase::open(dir_ / "test.db", {}, STEPS);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<SqliteDatabase> db_;
};

// error_text is what a failed result says, or "" for a success.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? "" : to_string(result.error());
}

TEST_F(SqlTest, EachHelperMeetsNoneOneOrSeveralRows) {
  struct Case {
    const char* name;
    const char* sql;
    bool exists;
    std::vector<std::string> all;
    std::optional<std::string> one;
    std::string one_error;  // one_error also stands for all three when the statement itself fails
  };
  const Case cases[] = {
      {"no row", "SELECT name FROM t WHERE k = 99", false, {}, std::nullopt, ""},
      {"one row", "SELECT name FROM t WHERE k = 1", true, {"ada"}, "ada", ""},
      {"two rows",
       "SELECT name FROM t ORDER BY k",
       true,
       {"ada", "bob"},
       std::nullopt,
       "internal error: more than one row where one was expected"},
      {"bad statement", "SELECT nope FROM t", false, {}, std::nullopt, "internal error: sqlite: no such column: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool statement_fails = std::string_view(c.name) == "bad statement";
    auto read = db_->read([&](SqlConnection& db) -> Result<void> {
      auto found = exists(db, c.sql);
      auto rows = all<std::string>(db, c.sql);
      auto row = one<std::string>(db, c.sql);
      EXPECT_EQ(error_text(row), c.one_error);
      if (statement_fails) {
        EXPECT_EQ(error_text(found), c.one_error);
        EXPECT_EQ(error_text(rows), c.one_error);
        return {};
      }
      EXPECT_EQ(found.value(), c.exists);
      EXPECT_EQ(rows.value(), c.all);
      if (row) {
        EXPECT_EQ(*row, c.one);
      }
      return {};
    });
    EXPECT_TRUE(read.has_value());
  }
}

TEST_F(SqlTest, NullReadsAsEmptyOrAsNoValue) {
  using Row = std::tuple<std::string, std::int64_t, bool, std::vector<std::uint8_t>, std::optional<std::string>,
                         std::optional<std::int64_t>, std::optional<std::vector<std::uint8_t>>>;
  struct Case {
    const char* name;
    std::int64_t k;
    Row want;
  };
  const Case cases[] = {
      {"NULL n and data", 2, {"note", 0, false, {}, "note", std::nullopt, std::nullopt}},
      {"NULL note", 1, {"", 7, true, {1, 2}, std::nullopt, 7, std::vector<std::uint8_t>{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = db_->read([&](SqlConnection& db) {
      return one<Row>(db, "SELECT note, n, n, data, note, n, data FROM t WHERE k = ?1", c.k);
    });
    ASSERT_TRUE(row.has_value()) << to_string(row.error());
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ(**row, c.want);
  }
}

TEST_F(SqlTest, RowsMapIntoAStructByTheNamedColumnTypes) {
  struct Person {
    std::string name;
    std::optional<std::string> note;
    std::int64_t n;
  };
  auto people = db_->read([](SqlConnection& db) {
    return all<Person, std::string, std::optional<std::string>, std::int64_t>(db,
                                                                              "SELECT name, note, n FROM t ORDER BY k");
  });
  ASSERT_TRUE(people.has_value()) << to_string(people.error());
  ASSERT_EQ(people->size(), 2u);
  EXPECT_EQ((*people)[0].name, "ada");
  EXPECT_EQ((*people)[0].note, std::nullopt);
  EXPECT_EQ((*people)[0].n, 7);
  EXPECT_EQ((*people)[1].name, "bob");
  EXPECT_EQ((*people)[1].note, "note");
  EXPECT_EQ((*people)[1].n, 0);
}

TEST_F(SqlTest, ParametersReadBackAsBound) {
  constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const std::string with_nul("a\0b", 3);
  const std::vector<std::uint8_t> no_bytes;
  auto back = db_->write([&](SqlConnection& db) -> Result<std::optional<std::tuple<std::uint64_t, std::string, bool>>> {
    if (auto done = run(db, "INSERT INTO t (k, name, note, n, data) VALUES (?1, ?2, ?3, ?4, ?5)", 3, with_nul,
                        std::optional<std::string>(), big, no_bytes);
        !done)
      return std::unexpected(done.error());
    if (auto done = run(db, "UPDATE t SET note = ?2 WHERE k = ?1", 3, std::nullopt); !done)
      return std::unexpected(done.error());
    // An empty blob is stored as an empty blob, not as NULL.
    auto empty = exists(db, "SELECT 1 FROM t WHERE k = ?1 AND data IS NOT NULL AND length(data) = 0", 3);
    if (!empty || !*empty) return std::unexpected(internal_error("empty blob bound as NULL"));
    return one<std::tuple<std::uint64_t, std::string, bool>>(db, "SELECT n, name, note IS NULL FROM t WHERE k = ?1",
                                                             std::int64_t{3});
  });
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, std::make_tuple(big, with_nul, true));
}

TEST_F(SqlTest, FailedStatementsBecomeInternalErrors) {
  struct Case {
    const char* name;
    std::function<Result<void>(SqlConnection&)> step;
    std::string error;
  };
  const Case cases[] = {
      {"unique constraint",
       [](SqlConnection& db) { return run(db, "INSERT INTO t (k, name) VALUES (?1, ?2)", 3, "ada"); },
       "internal error: sqlite: UNIQUE constraint failed: t.name"},
      {"primary key", [](SqlConnection& db) { return run(db, "INSERT INTO t (k, name) VALUES (?1, ?2)", 1, "cy"); },
       "internal error: sqlite: UNIQUE constraint failed: t.k"},
      {"not null constraint",
       [](SqlConnection& db) { return run(db, "INSERT INTO t (k, name) VALUES (?1, ?2)", 3, std::nullopt); },
       "internal error: sqlite: NOT NULL constraint failed: t.name"},
      {"strict column type",
       [](SqlConnection& db) { return run(db, "INSERT INTO t (k, name, n) VALUES (?1, ?2, ?3)", 3, "cy", "seven"); },
       "internal error: sqlite: cannot store TEXT value in INTEGER column t.n"},
      {"parameter beyond the statement's",
       [](SqlConnection& db) { return run(db, "DELETE FROM t WHERE k = ?1", 1, 2); },
       "internal error: sqlite bind: column index out of range"},
      {"syntax", [](SqlConnection& db) { return run(db, "DELETE t"); },
       "internal error: sqlite: near \"t\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = db_->write(c.step);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, StoreError::Kind::Internal);
    EXPECT_EQ(code(failed.error()), 500);
    EXPECT_EQ(to_string(failed.error()), c.error);
  }
  auto count = db_->read([](SqlConnection& db) { return one<std::int64_t>(db, "SELECT count(*) FROM t"); });
  EXPECT_EQ(count.value(), 2) << "a failed statement changed the table";
}

TEST_F(SqlTest, RunLeavesTheChangeCount) {
  auto changed = db_->write([](SqlConnection& db) -> Result<std::int64_t> {
    if (auto done = run(db, "UPDATE t SET n = ?1 WHERE k >= ?2", 5, 0); !done) return std::unexpected(done.error());
    return db.changes();
  });
  EXPECT_EQ(changed.value(), 2);
}

}  // namespace
}  // namespace kelvo::server
