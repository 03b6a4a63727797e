// The PostgreSQL engine against a real server: run under scripts/with-postgres (the tests skip
// themselves without one).
#include "server/store/postgres_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "server/store/photo_seal.h"
#include "server/store/schema.h"
#include "server/store/sql.h"
#include "server/store/sqlite_database.h"
#include "tests/support/test_backends.h"

namespace kelvo::server {
namespace {

// Every store call answers either a value or a StoreError; the alias keeps the lambdas' return
// types short.
template <class T>
using Result = std::expected<T, StoreError>;

// Each test opens its own PostgresDatabase against the server the test backends name, with
// migration steps of its own choosing.
class PostgresDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uri_ = kelvo::testing::test_metadata_location("engine");
    // An empty location means no PostgreSQL server is configured, so the test is skipped before
    // its body runs.
    if (uri_.empty()) GTEST_SKIP() << "no PostgreSQL: run under scripts/with-postgres";
  }

  // connections is passed as the options' first field; the concurrency tests ask for 1 so that
  // each opened database writes through a single connection.
  Result<std::unique_ptr<PostgresDatabase>> open(std::span<const Migration> steps, std::size_t connections = 2) {
    return PostgresDatabase::open(uri_, {connections}, steps);
  }

  std::string uri_;
};

// A one-row table starting at 0, applied as migration step 1 by the tests that count writes.
constexpr Migration COUNTER[] = {{1, "CREATE TABLE counter (n BIGINT NOT NULL); INSERT INTO counter VALUES (0)"}};

// ---- the schema ----

// Schema descriptions in one vocabulary: a line per column, key, unique set, index and foreign key.
using Description = std::set<std::string>;

// type_of folds both engines' type names, in any letter case, into one vocabulary: integer, or
// bytes for SQLite's TEXT and BLOB and PostgreSQL's BYTEA. An unmapped type appears as "unknown
// type X" in the description rather than being hidden.
std::string type_of(std::string type) {
  std::transform(type.begin(), type.end(), type.begin(), ::tolower);
  if (type == "integer" || type == "bigint") return "integer";
  if (type == "text" || type == "blob" || type == "bytea") return "bytes";
  return "unknown type " + type;
}

// sqlite_columns reads "a, b" or "email COLLATE NOCASE" of one SQLite index.
Result<std::string> sqlite_index_columns(SqlConnection& db, const std::string& index) {
  // key = 1 keeps the index's own columns and drops the auxiliary entries that index_xinfo also
  // reports; seqno keeps their declared order.
  auto columns = all<std::tuple<std::string, std::string>>(
      db, "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", index);
  if (!columns) return std::unexpected(columns.error());
  std::string out;
  // E.g. rows (email, NOCASE) then (id, BINARY) give "email nocase, id".
  for (const auto& [name, collation] : *columns)
    out += (out.empty() ? "" : ", ") + name + (collation == "NOCASE" ? " nocase" : "");
  return out;
}

// describe_sqlite turns SQLite's catalog into Description lines: each column with its type,
// nullness and default, each table's primary key, unique constraints by their columns, other
// indexes by name, and foreign keys column by column.
Result<Description> describe_sqlite(SqlConnection& db) {
  Description d;
  using Column = std::tuple<std::string, std::string, std::string, bool, std::string, std::int64_t>;
  // Rows come ordered by table and then by pk position, so key columns are appended to keys[table]
  // in key order; columns outside the key have pk 0 and are skipped there.
  auto columns = all<Column>(db,
                             "SELECT m.name, p.name, p.type, p.\"notnull\", coalesce(p.dflt_value, ''), p.pk "
                             "FROM sqlite_schema m, pragma_table_info(m.name) p "
                             "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, p.pk");
  if (!columns) return std::unexpected(columns.error());
  // keys maps each table to its comma-joined primary key columns, growing e.g. from "a" to "a, b".
  std::map<std::string, std::string> keys;
  for (const auto& [table, column, type, not_null, fallback, pk] : *columns) {
    // A key column never holds NULL, though SQLite would let a rowid table's TEXT key do so.
    d.insert(table + "." + column + " " + type_of(type) + (not_null || pk > 0 ? " not null" : "") +
             (fallback.empty() ? "" : " default " + fallback));
    if (pk > 0) keys[table] += (keys[table].empty() ? "" : ", ") + column;
  }
  // Only tables with at least one pk column get a primary key line.
  for (const auto& [table, key] : keys) d.insert(table + " primary key (" + key + ")");
  using Index = std::tuple<std::string, std::string, bool, std::string, bool>;
  auto indexes = all<Index>(db,
                            "SELECT m.name, l.name, l.\"unique\", l.origin, l.partial FROM sqlite_schema m, "
                            "pragma_index_list(m.name) l WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'");
  if (!indexes) return std::unexpected(indexes.error());
  for (const auto& [table, index, unique, origin, partial] : *indexes) {
    // Origin "pk" is the index behind the primary key, which is already described. Origin "u" is a
    // UNIQUE constraint, written by its columns only and without its index name, as
    // describe_postgres writes its unique constraints.
    if (origin == "pk") continue;
    auto columns = sqlite_index_columns(db, index);
    if (!columns) return std::unexpected(columns.error());
    if (origin == "u") {
      d.insert(table + " unique (" + *columns + ")");
    } else {
      d.insert(table + (unique ? " unique index " : " index ") + index + " (" + *columns + ")" +
               (partial ? " partial" : ""));
    }
  }
  using Reference = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  // Each row is one column pair of a foreign key, with the delete rule as SQLite spells it, e.g.
  // CASCADE or NO ACTION.
  auto references =
      all<Reference>(db,
                     "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete FROM sqlite_schema m, "
                     "pragma_foreign_key_list(m.name) f WHERE m.type = 'table'");
  if (!references) return std::unexpected(references.error());
  for (const auto& [table, column, target, target_column, on_delete] : *references)
    d.insert(table + "." + column + " references " + target + "(" + target_column + ") on delete " + on_delete);
  return d;
}

// postgres_index_columns reads "a, b" out of pg_get_indexdef's "... USING btree (a, b) WHERE ...".
std::string postgres_index_columns(const std::string& definition) {
  const std::string head = "USING btree (";
  const std::size_t start = definition.find(head) + head.size();
  std::size_t end = start;
  // The scan counts parentheses so that an expression column keeps its own. E.g. "USING btree
  // (kelvo_nocase(email)) WHERE ..." yields "kelvo_nocase(email)": the scan stops at the
  // parenthesis closing the column list, before any WHERE.
  for (int depth = 1; end < definition.size(); ++end) {
    if (definition[end] == '(') ++depth;
    if (definition[end] == ')' && --depth == 0) break;
  }
  std::string columns = definition.substr(start, end - start);
  // The case-blind e-mail address: SQLite's COLLATE NOCASE.
  if (columns == "kelvo_nocase(email)") return "email nocase";
  return columns;
}

// describe_postgres writes the same vocabulary from information_schema and pg_catalog. It is
// limited to the current schema and leaves out the schema_version table.
Result<Description> describe_postgres(SqlConnection& db) {
  Description d;
  using Column = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  auto columns = all<Column>(db,
                             "SELECT table_name::text, column_name::text, data_type::text, is_nullable::text, "
                             "coalesce(column_default, '') FROM information_schema.columns "
                             "WHERE table_schema = current_schema() AND table_name <> 'schema_version'");
  if (!columns) return std::unexpected(columns.error());
  // is_nullable is the text "NO" or "YES". Defaults are compared as each engine prints them, so a
  // default must read alike in both.
  for (const auto& [table, column, type, nullable, fallback] : *columns)
    d.insert(table + "." + column + " " + type_of(type) + (nullable == "NO" ? " not null" : "") +
             (fallback.empty() ? "" : " default " + fallback));
  using Index = std::tuple<std::string, std::string, bool, bool, bool, std::string, bool>;
  // Each index row says whether the index is unique, whether it is the primary key, whether it is
  // partial (has a predicate), and whether a unique constraint owns it; the LEFT JOIN on
  // pg_constraint finds the owner.
  auto indexes = all<Index>(db,
                            "SELECT t.relname::text, i.relname::text, x.indisunique, x.indisprimary, "
                            "x.indpred IS NOT NULL, pg_get_indexdef(x.indexrelid), c.oid IS NOT NULL "
                            "FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
                            "JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace n ON n.oid = t.relnamespace "
                            "LEFT JOIN pg_constraint c ON c.conindid = x.indexrelid AND c.contype = 'u' "
                            "WHERE n.nspname = current_schema() AND t.relname <> 'schema_version'");
  if (!indexes) return std::unexpected(indexes.error());
  for (const auto& [table, index, unique, primary, partial, definition, constraint] : *indexes) {
    const std::string columns = postgres_index_columns(definition);
    // Besides real constraints, a unique index on the case-blind e-mail address is written as a
    // unique constraint, so it describes the same as SQLite's UNIQUE email COLLATE NOCASE.
    if (primary) {
      d.insert(table + " primary key (" + columns + ")");
    } else if (constraint || (unique && columns == "email nocase")) {
      d.insert(table + " unique (" + columns + ")");
    } else {
      d.insert(table + (unique ? " unique index " : " index ") + index + " (" + columns + ")" +
               (partial ? " partial" : ""));
    }
  }
  using Reference = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  // Only the first column of each foreign key is read (conkey[1], confkey[1]). Every delete rule
  // other than cascade is written NO ACTION, so the comparison covers single columns with those
  // two rules.
  auto references = all<Reference>(
      db,
      "SELECT cl.relname::text, a.attname::text, rf.relname::text, af.attname::text, "
      "CASE c.confdeltype WHEN 'c' THEN 'CASCADE' ELSE 'NO ACTION' END FROM pg_constraint c "
      "JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_class rf ON rf.oid = c.confrelid "
      "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
      "JOIN pg_attribute af ON af.attrelid = c.confrelid AND af.attnum = c.confkey[1] "
      "JOIN pg_namespace n ON n.oid = cl.relnamespace WHERE c.contype = 'f' AND n.nspname = current_schema()");
  if (!references) return std::unexpected(references.error());
  for (const auto& [table, column, target, target_column, on_delete] : *references)
    d.insert(table + "." + column + " references " + target + "(" + target_column + ") on delete " + on_delete);
  return d;
}

// Builds the whole schema twice, once with SQLite's migration steps and once with PostgreSQL's,
// and requires the two descriptions to match line for line.
TEST_F(PostgresDatabaseTest, TheBaselineMakesWhatSqlitesStepsMake) {
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-baseline-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  // Step 5 seals photo hashes with the data folder's key.
  auto seal = PhotoSeal::open(dir / "photo.key");
  ASSERT_TRUE(seal.has_value()) << to_string(seal.error());
  // The seal opened above is handed to the SQLite open, because step 5 needs its key.
  auto sqlite = SqliteDatabase::open(dir / "meta.db", {1}, schema_steps(Engine::Sqlite), {seal->get()});
  ASSERT_TRUE(sqlite.has_value()) << to_string(sqlite.error());
  auto postgres = open(schema_steps(Engine::Postgresql));
  ASSERT_TRUE(postgres.has_value()) << to_string(postgres.error());

  auto want = (*sqlite)->read([](SqlConnection& db) { return describe_sqlite(db); });
  auto got = (*postgres)->read([](SqlConnection& db) { return describe_postgres(db); });
  ASSERT_TRUE(want.has_value()) << to_string(want.error());
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  // More than 80 lines guards against both descriptions coming out nearly empty and still
  // matching.
  EXPECT_GT(want->size(), 80u);
  std::vector<std::string> missing, extra;
  // The two set differences list what each side has that the other lacks; std::set keeps both
  // inputs sorted, as set_difference requires.
  std::set_difference(want->begin(), want->end(), got->begin(), got->end(), std::back_inserter(missing));
  std::set_difference(got->begin(), got->end(), want->begin(), want->end(), std::back_inserter(extra));
  EXPECT_EQ(missing, std::vector<std::string>{}) << "in SQLite only";
  EXPECT_EQ(extra, std::vector<std::string>{}) << "in PostgreSQL only";
  // The migrations ran up to the last version this server supports.
  EXPECT_EQ((*postgres)->schema_version().value(), schema_version_supported());
  // Reached only when every ASSERT above passed; a failing ASSERT returns first and leaves the
  // directory behind.
  std::filesystem::remove_all(dir);
}

// ---- values ----

// Text columns are BYTEA: any bytes go in and come back, and order as SQLite's BINARY does.
TEST_F(PostgresDatabaseTest, TextsKeepEveryByteAndSortByteByByte) {
  // The key is declared BYTEA directly, the type the schema gives text columns on PostgreSQL.
  constexpr Migration steps[] = {{1, "CREATE TABLE t (k BYTEA PRIMARY KEY, n BIGINT)"}};
  auto db = open(steps);
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  // The keys include an upper-case letter that sorts before lower case, bytes with the high bit
  // set, a backslash sequence that must stay literal text, and a quote.
  const std::vector<std::string> keys = {"a", "a/b", "a0", "B", "\x7f", "\xc3\xa8", "\xff\xfe", "z\\x00", "it's"};
  auto stored = (*db)->write([&](SqlConnection& c) -> Result<void> {
    for (const std::string& key : keys) {
      if (auto done = run(c, "INSERT INTO t (k, n) VALUES (?1, ?2)", key, static_cast<std::int64_t>(key.size())); !done)
        return done;
    }
    return {};
  });
  ASSERT_TRUE(stored.has_value()) << to_string(stored.error());
  std::vector<std::string> sorted = keys;
  // std::string compares through char_traits<char>, which orders chars as unsigned char: the byte
  // order that SQLite's BINARY uses.
  std::sort(sorted.begin(), sorted.end());
  auto back = (*db)->read([](SqlConnection& c) { return all<std::string>(c, "SELECT k FROM t ORDER BY k"); });
  ASSERT_TRUE(back.has_value()) << to_string(back.error());
  EXPECT_EQ(*back, sorted);
  // The half-open range from "a" to "a\xff" takes the keys starting with "a" whose next byte is
  // below 0xff: here "a", "a/b" and "a0".
  auto range = (*db)->read([](SqlConnection& c) {
    return all<std::string>(c, "SELECT k FROM t WHERE k >= ?1 AND k < ?2 ORDER BY k", std::string("a"),
                            std::string("a\xff"));
  });
  EXPECT_EQ(range.value(), (std::vector<std::string>{"a", "a/b", "a0"}));
}

// A streamed statement reads through a cursor, a batch at a time, while the same transaction writes.
TEST_F(PostgresDatabaseTest, AStreamedWalkSeesEveryRowWhileTheTransactionWrites) {
  // t holds the numbers 1 to 1000, one per row.
  constexpr Migration steps[] = {{1,
                                  "CREATE TABLE t (n BIGINT NOT NULL); CREATE TABLE seen (n BIGINT NOT NULL); "
                                  "INSERT INTO t SELECT generate_series(1, 1000)"}};
  auto db = open(steps);
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  auto walked = (*db)->write([](SqlConnection& c) -> Result<std::int64_t> {
    // stream reads through a cursor in batches, while run writes to seen on the same connection
    // inside the same transaction.
    auto q = stream(c, "SELECT n FROM t WHERE n > ?1 ORDER BY n", std::int64_t{10});
    if (!q) return std::unexpected(q.error());
    std::int64_t sum = 0;
    for (;;) {
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      // next gives an error, an empty optional at the end, or a row whose columns are read by
      // index.
      if (!*row) break;
      sum += q->int64(0);
      if (auto noted = run(c, "INSERT INTO seen VALUES (?1)", q->int64(0)); !noted)
        return std::unexpected(noted.error());
    }
    return sum;
  });
  ASSERT_TRUE(walked.has_value()) << to_string(walked.error());
  // Rows 11 to 1000: 1000 * 1001 / 2 = 500500, minus 1 + ... + 10 = 55, gives 500445.
  EXPECT_EQ(*walked, 1000 * 1001 / 2 - 55);
  // One seen row per streamed row, 1000 - 10 = 990, read after the write committed.
  EXPECT_EQ((*db)->read([](SqlConnection& c) { return one<std::int64_t>(c, "SELECT count(*) FROM seen"); }).value(),
            990);
}

// A failed statement aborts its transaction even when the lambda discards the error. The write
// fails as a whole and the earlier UPDATE is rolled back, so the counter stays 0.
TEST_F(PostgresDatabaseTest, AStatementThatFailsAbortsItsTransactionEvenWhenIgnored) {
  auto db = open(COUNTER);
  ASSERT_TRUE(db.has_value()) << to_string(db.error());
  auto ignored = (*db)->write([](SqlConnection& c) -> Result<void> {
    if (auto done = run(c, "UPDATE counter SET n = 5"); !done) return done;
    (void)run(c, "INSERT INTO missing VALUES (1)");
    return {};
  });
  ASSERT_FALSE(ignored.has_value());
  // An undefined table (42P01) maps to Internal, as PostgresErrorTest also checks.
  EXPECT_EQ(ignored.error().kind, StoreError::Kind::Internal);
  EXPECT_EQ((*db)->read([](SqlConnection& c) { return one<std::int64_t>(c, "SELECT n FROM counter"); }).value(), 0);

  // read runs a read-only transaction, so PostgreSQL itself refuses the UPDATE, and its message
  // reaches the error text.
  auto wrote_in_read = (*db)->read([](SqlConnection& c) { return run(c, "UPDATE counter SET n = 7"); });
  ASSERT_FALSE(wrote_in_read.has_value());
  EXPECT_NE(to_string(wrote_in_read.error()).find("read-only transaction"), std::string::npos)
      << to_string(wrote_in_read.error());
}

// postgres_error maps a SQLSTATE and the server's message to a StoreError; is_retryable picks the
// states for which a transaction is run again.
TEST(PostgresErrorTest, ADiskFullIsInsufficientStorageAndConflictsAreRetried) {
  // SQLSTATE 53100, disk full, becomes InsufficientStorage.
  EXPECT_EQ(postgres_error("53100", "ERROR:  could not extend file").kind, StoreError::Kind::InsufficientStorage);
  // Only the message's first line is kept, without the "ERROR:  " prefix, behind "internal error:
  // postgresql: ".
  EXPECT_EQ(to_string(postgres_error("42P01", "ERROR:  relation \"x\" does not exist\nLINE 1: ...")),
            "internal error: postgresql: relation \"x\" does not exist");
  // Serialization failure (40001) and deadlock (40P01) are retried. Unique violation, the other
  // rollback state 40002, disk full and an aborted transaction (25P02) are not.
  for (const char* state : {"40001", "40P01"}) EXPECT_TRUE(is_retryable(state)) << state;
  for (const char* state : {"23505", "40002", "53100", "25P02"}) EXPECT_FALSE(is_retryable(state)) << state;
}

// ---- concurrency ----

// Two servers' writers read a value and write it back one higher: serializable transactions
// conflict, are run again, and no increment is lost.
TEST_F(PostgresDatabaseTest, ConcurrentWritersAreRunAgainAndLoseNothing) {
  // 40 increments per writer, so 80 in all.
  constexpr int ROUNDS = 40;
  std::vector<std::unique_ptr<PostgresDatabase>> servers;
  for (int i = 0; i < 2; ++i) {
    // Each database stands for one server with a single connection, so its own writes run one
    // after another and only the two servers' writes conflict.
    auto db = open(COUNTER, 1);
    ASSERT_TRUE(db.has_value()) << to_string(db.error());
    servers.push_back(std::move(*db));
  }
  std::atomic<int> failures{0};
  auto writer = [&](PostgresDatabase& db) {
    for (int i = 0; i < ROUNDS; ++i) {
      auto done = db.write([](SqlConnection& c) -> Result<void> {
        auto n = one<std::int64_t>(c, "SELECT n FROM counter");
        if (!n) return std::unexpected(n.error());
        // A pause between the read and the write invites the other writer in.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // value_or(0) covers one answering an empty optional for no row.
        return run(c, "UPDATE counter SET n = ?1", n->value_or(0) + 1);
      });
      // Counts only writes that failed for good, after any retries; none may.
      if (!done) ++failures;
    }
  };
  std::thread a(writer, std::ref(*servers[0])), b(writer, std::ref(*servers[1]));
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = servers[0]->read([](SqlConnection& c) { return one<std::int64_t>(c, "SELECT n FROM counter"); });
  EXPECT_EQ(n.value(), 2 * ROUNDS);
  // At least one conflict must have been retried; otherwise the test showed nothing about
  // serializable writes.
  EXPECT_GT(servers[0]->retries() + servers[1]->retries(), 0u) << "the writers never met";
}

// Servers started at once migrate once: the second waits on the advisory lock, then finds the
// schema current. A step that ran twice would fail (its table exists) or count twice.
TEST_F(PostgresDatabaseTest, ServersOpeningAtOnceMigrateOnce) {
  // Step 2 sleeps 0.2 s so that the other openers arrive while the first is still migrating.
  constexpr Migration steps[] = {
      {1, "CREATE TABLE runs (step BIGINT NOT NULL); INSERT INTO runs VALUES (1)"},
      {2, "SELECT pg_sleep(0.2); INSERT INTO runs VALUES (2)"},
      {3, "INSERT INTO runs VALUES (3)"},
  };
  // Four openers, one connection each, started together.
  constexpr int OPENERS = 4;
  std::vector<Result<std::unique_ptr<PostgresDatabase>>> opened(OPENERS);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of opened, which is sized beforehand, so the vector needs
  // no lock.
  for (int i = 0; i < OPENERS; ++i) threads.emplace_back([&, i] { opened[i] = open(steps, 1); });
  for (std::thread& t : threads) t.join();
  for (auto& db : opened) ASSERT_TRUE(db.has_value()) << to_string(db.error());
  auto runs =
      (*opened[0])->read([](SqlConnection& c) { return all<std::int64_t>(c, "SELECT step FROM runs ORDER BY step"); });
  // Each step's insert appears exactly once: 1, 2, 3.
  EXPECT_EQ(runs.value(), (std::vector<std::int64_t>{1, 2, 3}));
  for (auto& db : opened) EXPECT_EQ((*db)->schema_version().value(), 3);
}

TEST_F(PostgresDatabaseTest, ANewerSchemaIsRefusedAndAFailedStepLeavesTheLastWhole) {
  // Opening with v2 migrates the database to version 2.
  constexpr Migration v2[] = {{1, "CREATE TABLE t (x BIGINT)"}, {2, "INSERT INTO t VALUES (42)"}};
  ASSERT_TRUE(open(v2).has_value());
  // A server that knows only step 1 must refuse a version 2 database rather than run against it.
  auto older = open(std::span(v2).first(1));
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().kind, StoreError::Kind::SchemaTooNew);
  EXPECT_EQ(to_string(older.error()), "database schema is newer than this server: 2 > 1");

  // Step 3 creates table u and then fails. The whole step must roll back, leaving version 2 and no
  // u.
  constexpr Migration broken[] = {{1, "CREATE TABLE t (x BIGINT)"},
                                  {2, "INSERT INTO t VALUES (42)"},
                                  {3, "CREATE TABLE u (y BIGINT); INSERT INTO missing VALUES (1)"}};
  auto failed = open(broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Internal);
  // The v2 steps open cleanly again, and the version stays 2.
  auto db = open(v2);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->schema_version().value(), 2);
  auto u = (*db)->read([](SqlConnection& c) {
    return one<std::int64_t>(c,
                             "SELECT count(*) FROM pg_tables WHERE tablename = 'u' AND schemaname = current_schema()");
  });
  // u is absent: step 3's CREATE TABLE was rolled back together with its failing INSERT.
  EXPECT_EQ(u.value(), 0);
}

}  // namespace
}  // namespace kelvo::server
