/*
 * Bindings keeps the bucket-to-folder table in the metadata database. bind checks the folder and
 * the requested name before touching the database. Then, inside one db_.write callback, it
 * confirms the account, returns an existing binding or picks a free name, and inserts the row.
 * unbind deletes a row only when the account owns it, and list and resolve only read rows. A name
 * counts as taken when either a binding or an account uses it, since both draw from one namespace.
 */
#include "server/store/bindings.h"

#include "server/store/account_rows.h"
#include "server/store/naming.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

template <class T>
using Result = std::expected<T, StoreError>;

// random_bucket_name: a letter then 11 letters or digits (about 57 bits), DNS-safe.
std::string random_bucket_name() {
  // The first character is a letter and the rest letters or digits, so every drawn name is a valid
  // 12-character label, well inside 3-63.
  return random_text("abcdefghijklmnopqrstuvwxyz", 1) + random_text("abcdefghijklmnopqrstuvwxyz0123456789", 11);
}

// Attempts at a free random name before giving up (a clash is already improbable once).
constexpr int RANDOM_NAME_ATTEMPTS = 8;

// A name is in use when some binding has it as its bucket or some account has it as its name.
Result<bool> name_in_use(SqlConnection& db, std::string_view name) {
  for (const char* sql : {"SELECT 1 FROM bindings WHERE bucket = ?1", "SELECT 1 FROM accounts WHERE name = ?1"}) {
    auto used = exists(db, sql, name);
    // Either a query error or a hit ends the search at once, so the accounts query runs only when
    // no binding has the name.
    if (!used || *used) return used;
  }
  return false;
}

}  // namespace

std::expected<std::string, StoreError> Bindings::bind(const Account& account, std::string_view folder,
                                                      std::string_view name) {
  // This is the room left for the folder in a key after the account name and 2 more bytes. For
  // example, a limit of 1024 with account "ana" leaves 1019. When the name plus 2 reaches the
  // limit, room is 0 rather than a wrapped unsigned value.
  const std::size_t room =
      options_.max_key_bytes > account.name.size() + 2 ? options_.max_key_bytes - account.name.size() - 2 : 0;
  if (auto bad = check_folder(folder, room)) return std::unexpected(*bad);
  // An empty name asks for a random one, so only a given name is validated, and the error quotes
  // at most 100 bytes of it.
  if (!name.empty() && !is_bucket_name(name))
    return std::unexpected(StoreError{Kind::InvalidBucketName, std::string(name.substr(0, 100))});

  // The lookup, the free-name check and the insert all run in this one callback, one after the
  // other.
  return db_.write([&](SqlConnection& db) -> Result<std::string> {
    STORE_TRY(require_account(db, account.name));
    auto existing =
        one<std::string>(db, "SELECT bucket FROM bindings WHERE account = ?1 AND folder = ?2", account.name, folder);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      // Binding the folder again, with an empty name or its own bucket's name, returns that bucket
      // instead of failing.
      if (name.empty() || name == **existing) return std::move(**existing);
      return std::unexpected(StoreError{Kind::FolderPublished, std::move(**existing)});
    }
    std::string bucket(name);
    // With a given name the loop runs once: free breaks out, taken gives BucketTaken. With an
    // empty name each pass draws a new random name.
    for (int attempt = 0;; ++attempt) {
      if (name.empty()) bucket = random_bucket_name();
      auto used = name_in_use(db, bucket);
      if (!used) return std::unexpected(used.error());
      if (!*used) break;
      if (!name.empty()) return std::unexpected(StoreError{Kind::BucketTaken, bucket});
      // On attempt 7, the eighth draw, a clash gives up with Internal instead of drawing again.
      if (attempt + 1 == RANDOM_NAME_ATTEMPTS) return std::unexpected(internal_error("no free random bucket name"));
    }
    STORE_TRY(
        run(db, "INSERT INTO bindings (bucket, account, folder) VALUES (?1, ?2, ?3)", bucket, account.name, folder));
    return bucket;
  });
}

std::expected<void, StoreError> Bindings::unbind(const Account& account, std::string_view bucket) {
  return db_.write([&](SqlConnection& db) -> Result<void> {
    STORE_TRY(run(db, "DELETE FROM bindings WHERE bucket = ?1 AND account = ?2", bucket, account.name));
    // No deleted row means either no such bucket or one owned by another account, and both cases
    // give NoSuchBucket.
    if (db.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchBucket, std::string(bucket.substr(0, 100))});
    return {};
  });
}

std::expected<std::vector<Binding>, StoreError> Bindings::list(const Account& account) {
  return db_.read([&](SqlConnection& db) {
    return all<Binding, std::string, std::string>(
        db, "SELECT folder, bucket FROM bindings WHERE account = ?1 ORDER BY folder", account.name);
  });
}

std::expected<BucketTarget, StoreError> Bindings::resolve(std::string_view bucket) {
  return db_.read([&](SqlConnection& db) -> Result<BucketTarget> {
    auto target = one<BucketTarget, std::string, std::string>(
        db, "SELECT account, folder FROM bindings WHERE bucket = ?1", bucket);
    if (!target) return std::unexpected(target.error());
    // A query error passes through unchanged, while a missing row becomes NoSuchBucket with the
    // name cut to 100 bytes.
    if (!*target) return std::unexpected(StoreError{Kind::NoSuchBucket, std::string(bucket.substr(0, 100))});
    return std::move(**target);
  });
}

}  // namespace kelvo::server
