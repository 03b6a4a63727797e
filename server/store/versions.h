// Versions: the earlier contents of a key, kept when an upload replaced them, at most
// `max_versions` per key and for `trash_days` after they were replaced (retained_rows.h holds
// the rows).
//
// A version is named by its id, given out once and never again. Every call takes the signed-in
// Account and touches only keys of its home; a version of another account, of another key, or
// already purged is unknown (NoSuchEntry, 404). A version survives the deletion of its key (a
// restored trash entry finds its versions again) and follows a rename of the key.
//
//   auto versions = store.versions().list(account, "ada/notes.txt");   // newest first
//   store.versions().restore(account, "ada/notes.txt", versions->back().id);
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "server/store/account.h"
#include "server/store/database.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

// ObjectVersion is one earlier content of a key.
struct ObjectVersion {
  std::int64_t id = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;        // the modification time the content had
  std::int64_t replaced_at = 0;  // when a newer content took its place
  std::int64_t purge_at = 0;     // when the collector purges it at the latest

  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

class Versions {
 public:
  Versions(Database& db, const StoreOptions& options, Clock clock)
      : db_(db), options_(options), clock_(std::move(clock)) {}

  // list returns the earlier versions of `key`, newest first. Errors: InvalidKey (400),
  // OutsideHome (403), Internal.
  [[nodiscard]] std::expected<std::vector<ObjectVersion>, StoreError> list(const Account& account,
                                                                           std::string_view key);

  // restore makes the version `id` of `key` its current content again; the current one, when
  // there is one, becomes the newest earlier version (dropped instead when it holds the same
  // chunks). The account's use does not change. Errors: InvalidKey, OutsideHome, NoSuchEntry.
  [[nodiscard]] std::expected<void, StoreError> restore(const Account& account, std::string_view key, std::int64_t id);

 private:
  Database& db_;
  const StoreOptions& options_;
  Clock clock_;
};

}  // namespace kelvo::server
