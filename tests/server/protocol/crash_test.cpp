// The real kelvo-server killed with SIGKILL at random points of fifty uploads and restarted each
// time. Afterwards the database passes its integrity check, every chunk file holds what its name
// says and every chunk record has its file, every object whose upload succeeded comes back
// byte-exact, and uploading each file again sends exactly the chunks the server did not keep.
//
// The kill points come from a seeded generator (KELVO_CRASH_SEED overrides the seed); where
// exactly a kill lands still depends on timing, which is the point.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <pqxx/pqxx>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "core/content/manifest.h"
#include "core/net/runtime.h"
#include "tests/support/server_process.h"
#include "tests/support/stored_chunks.h"
#include "tests/support/test_backends.h"
#include "tests/support/test_content.h"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::random_bytes;
using kelvo::testing::read_file;
using kelvo::testing::ServerProcess;
using kelvo::testing::write_file;

// Database is a read-only look at the server's metadata (its meta.db, or the PostgreSQL
// database of --metadata), as a crash left it.
class Database {
 public:
  explicit Database(const ServerProcess& server) {
    if (!server.metadata().empty()) {
      postgres_ = std::make_unique<pqxx::connection>(server.metadata());
      return;
    }
    const fs::path file = server.data_dir() / "meta.db";
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << file;
  }
  ~Database() { sqlite3_close(db_); }

  bool embedded() const { return postgres_ == nullptr; }

  // rows returns every row of `sql`, each column as text (a blob as lowercase hex).
  std::vector<std::vector<std::string>> rows(const char* sql) {
    if (postgres_) return postgres_rows(sql);
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_BLOB) {
          static const char* digits = "0123456789abcdef";
          auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
          std::string hex;
          for (int j = 0; j < sqlite3_column_bytes(stmt, i); ++j) hex += {digits[p[j] >> 4], digits[p[j] & 15]};
          row.push_back(hex);
        } else {
          auto* text = sqlite3_column_text(stmt, i);
          row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  // postgres_rows reads BYTEA columns, hex after "\x", as lowercase hex.
  std::vector<std::vector<std::string>> postgres_rows(const char* sql) {
    std::vector<std::vector<std::string>> out;
    pqxx::nontransaction work(*postgres_);
    for (const auto& r : work.exec(sql)) {
      auto& row = out.emplace_back();
      for (const auto& field : r) {
        std::string text = field.is_null() ? "" : field.c_str();
        if (text.rfind("\\x", 0) == 0) text.erase(0, 2);
        row.push_back(text);
      }
    }
    return out;
  }

  sqlite3* db_ = nullptr;
  std::unique_ptr<pqxx::connection> postgres_;
};

// TestFile is one of the files uploaded, and whether its upload reported success.
struct TestFile {
  std::string key;
  fs::path path;
  std::vector<std::uint8_t> content;
  bool committed = false;
};

std::vector<TestFile> make_files(const fs::path& dir, std::mt19937& rng) {
  // Small files, and every fifth one of two whole chunks shared with others, so that kills also
  // land between the chunks of one upload and on content several objects hold.
  const auto a = random_bytes(CHUNK_SIZE, 1), b = random_bytes(CHUNK_SIZE, 2);
  std::vector<TestFile> files;
  for (int i = 0; i < 50; ++i) {
    TestFile f{"admin/crash/" + std::to_string(i), dir / std::to_string(i), {}};
    if (i % 10 == 3) {
      f.content = a;
      const auto tail = random_bytes(1000 + i, 100 + i);
      f.content.insert(f.content.end(), tail.begin(), tail.end());
    } else if (i % 10 == 7) {
      f.content = b;
      f.content.insert(f.content.end(), a.begin(), a.end());
    } else {
      f.content = random_bytes(1 + rng() % 200000, 100 + i);
    }
    write_file(f.path, f.content);
    files.push_back(std::move(f));
  }
  return files;
}

// connect signs in with the token (cheap: the password check is deliberately slow).
KelvoConnection::Ptr connect(const ServerProcess& server, const std::string& token, ConnectOptions options) {
  auto c = net::block_on(KelvoConnection::connect(server.address(), token, options));
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return c ? *c : nullptr;
}

TEST(CrashTest, KillsAtRandomPointsLoseNothingCommittedAndStoreNoLie) {
  const char* seed_text = std::getenv("KELVO_CRASH_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20240611u;
  SCOPED_TRACE("KELVO_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);

  auto server = ServerProcess::create();
  const fs::path dir = server->data_dir().parent_path() / "files";
  fs::create_directories(dir);
  auto files = make_files(dir, rng);
  server->start();
  auto first = net::block_on(KelvoConnection::login(server->address(), server->admin_email, server->admin_password,
                                                    server->connect_options()));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string token = (*first)->granted_token().value();
  first->reset();

  // A dead server is noticed by the idle timeout: keep it short while the server gets killed.
  ConnectOptions quick = server->connect_options();
  quick.transport.keep_alive = std::chrono::milliseconds(100);
  quick.transport.idle_timeout = std::chrono::milliseconds(500);

  int kills = 0;
  KelvoConnection::Ptr c;
  // Uploads cut off by a kill: their connections notice the dead server only by the idle
  // timeout, so they finish in the background while the next uploads run.
  std::vector<std::pair<TestFile*, std::future<KelvoResult<PutSummary>>>> cut_off;
  for (TestFile& f : files) {
    if (!c || c->is_closed()) c = connect(*server, token, quick);
    ASSERT_TRUE(c);
    auto upload = asio::co_spawn(net::io_executor(), c->put_file(f.path.string(), f.key, nullptr), asio::use_future);
    // A small upload takes a few milliseconds, one of two chunks some tens.
    const bool kill = rng() % 5 == 0;
    const auto delay = std::chrono::microseconds(rng() % (f.content.size() > CHUNK_SIZE ? 120000 : 12000));
    if (!kill) {
      f.committed = upload.get().has_value();
      continue;
    }
    std::this_thread::sleep_for(delay);
    server->kill();
    ++kills;
    cut_off.emplace_back(&f, std::move(upload));
    server->start();
    c.reset();
  }
  c.reset();
  // Whatever these report counts: an acknowledgement received before the kill is a success.
  for (auto& [f, upload] : cut_off) f->committed = upload.get().has_value();
  const auto interrupted = std::count_if(files.begin(), files.end(), [](const TestFile& f) { return !f.committed; });
  EXPECT_GE(kills, 5);

  // One more crash, then the data as it was left.
  server->kill();
  std::set<std::string> held;  // the chunks the server says the account holds
  const auto copies = kelvo::testing::stored_chunks(server->data_dir(), server->chunks());
  std::set<std::string> recorded;
  {
    Database db(*server);
    // PostgreSQL keeps its own pages and keys whole; a SQLite file is checked here.
    if (db.embedded()) {
      EXPECT_EQ(db.rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
      EXPECT_EQ(db.rows("PRAGMA foreign_key_check"), (std::vector<std::vector<std::string>>{}));
    }
    for (const auto& row : db.rows("SELECT hash, size FROM chunks")) {
      const std::string& hex = row[0];
      recorded.insert(hex);
      ASSERT_TRUE(copies.contains(hex)) << "a chunk is recorded without its copy: " << hex;
      EXPECT_EQ(std::to_string(copies.at(hex).size()), row[1]) << hex;
    }
    for (const auto& row : db.rows("SELECT hash FROM chunk_owners WHERE account = 'admin'")) held.insert(row[0]);
  }
  // Every copy holds what its name says. A bucket's may not, for a copy no record names: the local
  // S3 server writes objects in place, so an upload cut by the kill leaves part of one, which is
  // never recorded or served, and which the sweep removes (S3 itself never shows a cut PUT).
  for (const auto& [hex, bytes] : copies) {
    if (!recorded.contains(hex) && kelvo::testing::test_chunks_elsewhere()) continue;
    EXPECT_TRUE(kelvo::testing::holds_its_name(hex, bytes)) << "a chunk's copy holds other content: " << hex;
  }

  server->start();
  c = connect(*server, token, server->connect_options());
  ASSERT_TRUE(c);
  const fs::path back = dir / "back";
  int present = 0;
  std::vector<const TestFile*> absent;
  for (const TestFile& f : files) {
    // A commit whose acknowledgement the crash swallowed may be there too; whatever is there is whole.
    auto stat = net::block_on(c->stat(f.key));
    if (!f.committed && !stat) {
      absent.push_back(&f);
      continue;
    }
    ++present;
    auto got = net::block_on(c->get_file(f.key, back.string(), nullptr));
    ASSERT_TRUE(got.has_value()) << f.key << ": " << got.error().message;
    EXPECT_EQ(read_file(back), f.content) << f.key;
  }
  EXPECT_GT(present, 0);

  // Uploading everything again sends exactly what the server did not keep.
  for (const TestFile& f : files) {
    const Manifest m = manifest_from_bytes(f.key, 0, f.content);
    std::uint64_t missing = 0;
    for (const ChunkRef& ref : m.chunks) {
      if (held.insert(ref.hash.to_hex()).second) missing += ref.len;
    }
    auto again = net::block_on(c->put_file(f.path.string(), f.key, nullptr));
    ASSERT_TRUE(again.has_value()) << f.key << ": " << again.error().message;
    EXPECT_EQ(again->bytes_sent, missing) << f.key << (f.committed ? " (committed before)" : "");
    if (f.committed) {
      EXPECT_EQ(again->bytes_sent, 0u) << f.key;
    }
  }
  for (const TestFile* f : absent) {
    auto got = net::block_on(c->get_file(f->key, back.string(), nullptr));
    ASSERT_TRUE(got.has_value()) << f->key << ": " << got.error().message;
    EXPECT_EQ(read_file(back), f->content) << f->key;
  }
  std::printf("%d kills, %ld uploads interrupted, %d of %zu objects there before the checks\n", kills,
              long(interrupted), present, files.size());
}

}  // namespace
}  // namespace kelvo::server
