// Bindings: folders of an account published as S3 buckets.
//
// A bucket name is a DNS label of 3-63 lower-case letters, digits and hyphens, unique across
// the server: it is taken by another binding or by an account's name (home buckets share the
// namespace). A folder is a path relative to the account's root, without trailing "/"
// ("Foto/2024"); it need not contain anything yet. A folder has at most one bucket.
//
//   auto bucket = bindings.bind(account, "Foto", "");      // SelfRpc "bind_bucket": server picks a name
//   auto all = bindings.list(account);                      // SelfRpc "bindings"
//   bindings.unbind(account, *bucket);                      // SelfRpc "unbind_bucket"
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/account.h"
#include "server/store/database.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

// Binding is one published folder (the members of the "bindings" reply).
struct Binding {
  std::string folder;
  std::string bucket;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// BucketTarget is what a bucket name stands for.
struct BucketTarget {
  std::string account;
  std::string folder;
};

class Bindings {
 public:
  Bindings(Database& db, const StoreOptions& options) : db_(db), options_(options) {}

  // bind publishes `folder` as the bucket `name`, or under a new random name when `name` is
  // empty, and returns the bucket's name. Binding a folder again under its own name (or with an
  // empty name) returns its bucket. Errors: InvalidFolder, InvalidBucketName (400); BucketTaken
  // (409) when the name is in use; FolderPublished (409) when the folder has another bucket;
  // NoSuchUser (404) when the account is gone; Internal.
  [[nodiscard]] std::expected<std::string, StoreError> bind(const Account& account, std::string_view folder,
                                                            std::string_view name);

  // unbind withdraws one of the account's buckets; the folder and its files stay.
  // Errors: NoSuchBucket (404) when the account has no bucket of that name.
  [[nodiscard]] std::expected<void, StoreError> unbind(const Account& account, std::string_view bucket);

  // list returns the account's bindings ordered by folder.
  [[nodiscard]] std::expected<std::vector<Binding>, StoreError> list(const Account& account);

  // resolve tells which account's folder a bucket publishes. Errors: NoSuchBucket.
  [[nodiscard]] std::expected<BucketTarget, StoreError> resolve(std::string_view bucket);

 private:
  Database& db_;
  const StoreOptions& options_;
};

}  // namespace kelvo::server
