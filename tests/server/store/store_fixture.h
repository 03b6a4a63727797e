// StoreFixture: a real store (SQLite file, or a fresh PostgreSQL schema under
// scripts/with-postgres, and a chunk folder or the chunk engine the environment names: test_backends.h) in a fresh
// temporary directory, with a clock the
// test moves and the cheapest password hashing.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/content/manifest.h"
#include "server/store/schema.h"
#include "server/store/sql.h"
#include "server/store/sqlite_database.h"
#include "server/store/store.h"
#include "tests/support/test_backends.h"

namespace kelvo::server::testing {

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// sql_text runs one statement straight on a database file, bypassing the store, and returns the
// first column of its first row (empty when there is none).
inline std::string sql_text(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      if (auto text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    options_.dir = dir_;
    options_.metadata = kelvo::testing::test_metadata_location("store");
    options_.chunks = kelvo::testing::test_chunks_location("store");
    options_.password_cost = PasswordCost::Min;
    options_.clock = [this] { return now_.load(); };
    open_store();
  }

  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void open_store() {
    auto opened = Store::open(options_);
    ASSERT_TRUE(opened.has_value()) << to_string(opened.error());
    store_ = std::move(*opened);
  }

  void reopen() {
    store_.reset();
    open_store();
  }

  Store& store() { return *store_; }

  // embedded_metadata is true when the metadata is the SQLite file in the data folder; tests of
  // that file itself skip themselves otherwise.
  bool embedded_metadata() const { return options_.metadata.empty(); }

  // metadata_text runs one statement on the store's metadata database, bypassing the store, and
  // returns the first column of its first row as text (empty when there is none).
  std::string metadata_text(const std::string& sql) {
    if (embedded_metadata()) return sql_text(dir_ / "meta.db", sql.c_str());
    auto location = parse_metadata_location(options_.metadata, dir_);
    auto db = open_database(location.value(), {1}, schema_steps(Engine::Postgresql));
    EXPECT_TRUE(db.has_value()) << to_string(db.error());
    if (!db) return "";
    auto text = (*db)->write([&](SqlConnection& c) { return one<std::string>(c, sql); });
    EXPECT_TRUE(text.has_value()) << to_string(text.error());
    return text ? text->value_or("") : "";
  }

  // make_account creates "<name>" with e-mail <name>@example.org and password "pw-<name>-long".
  Account make_account(const std::string& name, bool admin = false) {
    auto made = store_->accounts().create({name, name + "@example.org", password_of(name), admin});
    EXPECT_TRUE(made.has_value()) << to_string(made.error());
    return Account{name, name + "@example.org", admin};
  }

  static std::string password_of(const std::string& name) { return "pw-" + name + "-long"; }

  // put stores `content` as a chunk of `account` and returns its hash.
  ChunkHash put(const Account& account, const std::string& content) {
    ChunkHash h = hash_chunk(bytes_of(content));
    auto stored = store_->chunks().put(account, h, bytes_of(content));
    EXPECT_TRUE(stored.has_value()) << to_string(stored.error());
    return h;
  }

  // stored is true when the chunk engine holds a copy of the chunk.
  bool stored(const ChunkHash& h) {
    ChunkEngine& engine = store_->chunks().engine();
    auto entry = engine.stat(engine.name_of(h));
    EXPECT_TRUE(entry.has_value()) << to_string(entry.error());
    return entry && entry->has_value();
  }

  // alter replaces the stored copy of a chunk with `bytes`, as a failing disk or bucket would.
  void alter(const ChunkHash& h, const std::string& bytes) {
    auto altered = store_->chunks().engine().store(h, bytes_of(bytes));
    EXPECT_TRUE(altered.has_value()) << to_string(altered.error());
  }

  // stored_bytes is the chunk's stored copy, or "<missing>".
  std::string stored_bytes(const ChunkHash& h) {
    ChunkEngine& engine = store_->chunks().engine();
    auto entry = engine.stat(engine.name_of(h));
    if (!entry || !*entry) return "<missing>";
    std::string bytes((*entry)->size, '\0');
    auto read = engine.read(h, {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    return read ? bytes : "<" + read.error().text + ">";
  }

  // lose removes the stored copy of a chunk behind the store's back.
  void lose(const ChunkHash& h) {
    ChunkEngine& engine = store_->chunks().engine();
    auto removed = engine.remove(engine.name_of(h));
    EXPECT_TRUE(removed.has_value()) << to_string(removed.error());
  }

  // chunk_file is where the folder engine keeps a chunk (tests of the folder itself).
  std::filesystem::path chunk_file(const ChunkHash& h) const {
    const std::string hex = h.to_hex();
    return dir_ / "chunks" / hex.substr(0, 2) / hex.substr(2, 2) / hex;
  }

  // manifest_of describes an object made of `pieces`, one chunk each.
  static Manifest manifest_of(const std::string& key, const std::vector<std::string>& pieces,
                              std::int64_t mtime = 1000) {
    Manifest m;
    m.key = key;
    m.mtime = mtime;
    for (const std::string& piece : pieces) {
      m.chunks.push_back({hash_chunk(bytes_of(piece)), m.size, piece.size()});
      m.size += piece.size();
    }
    return m;
  }

  // older_database closes the store and opens its database file with the schema steps up to
  // `version` only, as an older server left it (the file must not exist yet or be that old).
  std::unique_ptr<Database> older_database(int version) {
    store_.reset();
    auto steps = schema_steps().first(static_cast<std::size_t>(version));
    auto db = SqliteDatabase::open(dir_ / "meta.db", {}, steps);
    EXPECT_TRUE(db.has_value()) << to_string(db.error());
    return db ? std::move(*db) : nullptr;
  }

  // database_bytes is everything the database's files hold now (meta.db, -wal, -shm), as read
  // from the disk.
  std::string database_bytes() const {
    std::string all;
    for (const char* name : {"meta.db", "meta.db-wal", "meta.db-shm"}) {
      std::ifstream in(dir_ / name, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // upload stores every chunk of `pieces` and commits the object; false on any failure.
  bool upload(const Account& account, const std::string& key, const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) put(account, piece);
    auto committed = store_->objects().commit(account, manifest_of(key, pieces));
    EXPECT_TRUE(committed.has_value()) << to_string(committed.error());
    return committed.has_value();
  }

  std::filesystem::path dir_;
  std::atomic<std::int64_t> now_{1'700'000'000};
  // options_ is what the store opens with; a test may change it and reopen().
  StoreOptions options_;
  std::unique_ptr<Store> store_;
};

}  // namespace kelvo::server::testing
