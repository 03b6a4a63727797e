#include "server/store/sqlite_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace kelvo::server {
namespace {

template <class T>
using Result = std::expected<T, StoreError>;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-db-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's path
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes the directory with the database and any files beside it.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Result<std::unique_ptr<SqliteDatabase>> open(std::span<const Migration> steps) {
    // Default options; only the migration list changes between tests.
    return SqliteDatabase::open(dir_ / "test.db", {}, steps);
  }

  static Result<std::int64_t> scalar(Database& db, const char* sql) {
    return db.read([&](SqlConnection& c) -> Result<std::int64_t> {
      auto q = c.query(sql);
      if (!q) return std::unexpected(q.error());
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      return q->int64(0);
    });
  }

  std::filesystem::path dir_;
};

constexpr Migration V1[] = {{1, "CREATE TABLE t (x INTEGER)"}};
// V2 repeats step 1 and adds step 2, which inserts one row, so a count of 1 after any number of
// opens means step 2 ran exactly once.
constexpr Migration V2[] = {{1, "CREATE TABLE t (x INTEGER)"}, {2, "INSERT INTO t VALUES (42)"}};

TEST_F(DatabaseTest, MigrationsRunOnceEachInOrder) {
  {
    auto db = open(V1);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    EXPECT_EQ((*db)->schema_version().value(), 1);
  }
  // The second open finds version 2 already recorded and must run no step.
  for (int round = 0; round < 2; ++round) {
    auto db = open(V2);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    EXPECT_EQ((*db)->schema_version().value(), 2);
    EXPECT_EQ(scalar(**db, "SELECT count(*) FROM t").value(), 1) << "step 2 ran again";
  }
}

TEST_F(DatabaseTest, NewerSchemaIsRefused) {
  ASSERT_TRUE(open(V2).has_value());
  // Version 2 is recorded but V1 knows only up to 1, so opening fails with SchemaTooNew, reported
  // as "2 > 1" and 500.
  auto db = open(V1);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, StoreError::Kind::SchemaTooNew);
  EXPECT_EQ(to_string(db.error()), "database schema is newer than this server: 2 > 1");
  EXPECT_EQ(code(db.error()), 500);
}

TEST_F(DatabaseTest, FailedStepLeavesThePreviousVersionWhole) {
  ASSERT_TRUE(open(V1).has_value());
  // Step 2 creates table u and then fails on a table that does not exist.
  constexpr Migration broken[] = {{1, "CREATE TABLE t (x INTEGER)"},
                                  {2, "CREATE TABLE u (y INTEGER); INSERT INTO missing VALUES (1)"}};
  auto failed = open(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Internal);
  auto db = open(V1);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->schema_version().value(), 1);
  // No table u and version still 1: the failed step's statements were undone together.
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM sqlite_schema WHERE name = 'u'").value(), 0);
}

TEST_F(DatabaseTest, ConnectionsRunInWalModeWithFullSync) {
  auto db = open(V1);
  ASSERT_TRUE(db.has_value());
  auto mode = (*db)->read([](SqlConnection& c) -> Result<std::string> {
    auto q = c.query("PRAGMA journal_mode");
    if (!q) return std::unexpected(q.error());
    if (auto row = q->next(); !row) return std::unexpected(row.error());
    return q->text(0);
  });
  EXPECT_EQ(mode.value(), "wal");
  EXPECT_EQ(scalar(**db, "PRAGMA synchronous").value(), 2);  // FULL
  EXPECT_EQ(scalar(**db, "PRAGMA foreign_keys").value(), 1);
}

TEST_F(DatabaseTest, FailedWriteLeavesNothingBehind) {
  auto db = open(V1);
  ASSERT_TRUE(db.has_value());
  // The insert succeeds, then the callback returns an error; the count of 0 afterwards shows the
  // whole write was undone.
  auto failed = (*db)->write([](SqlConnection& c) -> Result<void> {
    auto q = c.query("INSERT INTO t VALUES (?1)");
    if (!q) return std::unexpected(q.error());
    if (auto done = q->bind(1, std::int64_t{7}).run(); !done) return done;
    return std::unexpected(StoreError{StoreError::Kind::NoSuchKey, "x"});
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::NoSuchKey);
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM t").value(), 0);
}

TEST_F(DatabaseTest, ValuesAreBoundNeverSpliced) {
  auto db = open(V1);
  ASSERT_TRUE(db.has_value());
  // Text holding a quote and a DROP statement, which must end up stored as data.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto text = (*db)->write([&](SqlConnection& c) -> Result<std::string> {
    if (auto made = c.exec("CREATE TABLE s (v TEXT)"); !made) return std::unexpected(made.error());
    auto insert = c.query("INSERT INTO s VALUES (?1)");
    if (!insert) return std::unexpected(insert.error());
    if (auto done = insert->bind(1, hostile).run(); !done) return std::unexpected(done.error());
    auto q = c.query("SELECT v FROM s");
    if (!q) return std::unexpected(q.error());
    if (auto row = q->next(); !row) return std::unexpected(row.error());
    return q->text(0);
  });
  EXPECT_EQ(text.value(), hostile);
  // Table t still exists and is empty, so nothing of the text ran as SQL.
  EXPECT_EQ(scalar(**db, "SELECT count(*) FROM t").value(), 0);
}

// V2's table holds 42; the inner query of the same SQL runs while the outer one is still on its
// row, and both read 42 for a sum of 84.
TEST_F(DatabaseTest, SameStatementCanBeUsedWhileAnotherUseIsOpen) {
  auto db = open(V2);
  ASSERT_TRUE(db.has_value());
  auto nested = (*db)->read([](SqlConnection& c) -> Result<std::int64_t> {
    auto outer = c.query("SELECT x FROM t");
    if (!outer) return std::unexpected(outer.error());
    if (auto row = outer->next(); !row || !*row)
      return std::unexpected(StoreError{StoreError::Kind::Internal, "outer"});
    auto inner = c.query("SELECT x FROM t");
    if (!inner) return std::unexpected(inner.error());
    if (auto row = inner->next(); !row || !*row)
      return std::unexpected(StoreError{StoreError::Kind::Internal, "inner"});
    return outer->int64(0) + inner->int64(0);
  });
  EXPECT_EQ(nested.value(), 84);
}

}  // namespace
}  // namespace kelvo::server
