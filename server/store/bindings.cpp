#include "server/store/bindings.h"

#include "server/store/naming.h"
#include "server/store/secret.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

template <class T>
using Result = std::expected<T, StoreError>;

// random_bucket_name: a letter then 11 letters or digits (about 57 bits), DNS-safe.
std::string random_bucket_name() {
  return random_text("abcdefghijklmnopqrstuvwxyz", 1) + random_text("abcdefghijklmnopqrstuvwxyz0123456789", 11);
}

// Attempts at a free random name before giving up (a clash is already improbable once).
constexpr int RANDOM_NAME_ATTEMPTS = 8;

Result<bool> name_in_use(SqliteDb& c, std::string_view name) {
  for (const char* sql : {"SELECT 1 FROM bindings WHERE bucket = ?1", "SELECT 1 FROM accounts WHERE name = ?1"}) {
    auto q = c.query(sql);
    if (!q) return std::unexpected(q.error());
    q->bind(1, name);
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (*row) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, StoreError> Bindings::bind(const Account& account, std::string_view folder, std::string_view name) {
  const std::size_t room = options_.max_key_bytes > account.name.size() + 2 ? options_.max_key_bytes - account.name.size() - 2 : 0;
  if (auto bad = check_folder(folder, room)) return std::unexpected(*bad);
  if (!name.empty() && !is_bucket_name(name)) return std::unexpected(StoreError{Kind::InvalidBucketName, std::string(name.substr(0, 100))});

  return db_.write([&](SqliteDb& c) -> Result<std::string> {
    {
      auto live = c.query("SELECT 1 FROM accounts WHERE name = ?1");
      if (!live) return std::unexpected(live.error());
      live->bind(1, account.name);
      auto row = live->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(StoreError{Kind::NoSuchUser, account.name});
    }
    {
      auto q = c.query("SELECT bucket FROM bindings WHERE account = ?1 AND folder = ?2");
      if (!q) return std::unexpected(q.error());
      q->bind(1, account.name).bind(2, folder);
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        std::string existing = q->text(0);
        if (name.empty() || name == existing) return existing;
        return std::unexpected(StoreError{Kind::FolderPublished, existing});
      }
    }
    std::string bucket(name);
    for (int attempt = 0;; ++attempt) {
      if (name.empty()) bucket = random_bucket_name();
      auto used = name_in_use(c, bucket);
      if (!used) return std::unexpected(used.error());
      if (!*used) break;
      if (!name.empty()) return std::unexpected(StoreError{Kind::BucketTaken, bucket});
      if (attempt + 1 == RANDOM_NAME_ATTEMPTS) return std::unexpected(internal_error("no free random bucket name"));
    }
    auto insert = c.query("INSERT INTO bindings (bucket, account, folder) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(insert.error());
    insert->bind(1, bucket).bind(2, account.name).bind(3, folder);
    if (auto done = insert->run(); !done) return std::unexpected(done.error());
    return bucket;
  });
}

std::expected<void, StoreError> Bindings::unbind(const Account& account, std::string_view bucket) {
  return db_.write([&](SqliteDb& c) -> Result<void> {
    auto q = c.query("DELETE FROM bindings WHERE bucket = ?1 AND account = ?2");
    if (!q) return std::unexpected(q.error());
    q->bind(1, bucket).bind(2, account.name);
    if (auto done = q->run(); !done) return done;
    if (c.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchBucket, std::string(bucket.substr(0, 100))});
    return {};
  });
}

std::expected<std::vector<Binding>, StoreError> Bindings::list(const Account& account) {
  return db_.read([&](SqliteDb& c) -> Result<std::vector<Binding>> {
    auto q = c.query("SELECT folder, bucket FROM bindings WHERE account = ?1 ORDER BY folder");
    if (!q) return std::unexpected(q.error());
    q->bind(1, account.name);
    std::vector<Binding> out;
    for (;;) {
      auto row = q->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      out.push_back({q->text(0), q->text(1)});
    }
  });
}

std::expected<BucketTarget, StoreError> Bindings::resolve(std::string_view bucket) {
  return db_.read([&](SqliteDb& c) -> Result<BucketTarget> {
    auto q = c.query("SELECT account, folder FROM bindings WHERE bucket = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, bucket);
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchBucket, std::string(bucket.substr(0, 100))});
    return BucketTarget{q->text(0), q->text(1)};
  });
}

}  // namespace kelvo::server
