// ObjectStore: the objects of the accounts, each a manifest under a key, with listing,
// metadata, deletion and the two steps of an upload.
//
// Every call takes the signed-in Account and touches only keys that start with its home prefix
// (its name followed by "/"); any other key is refused with OutsideHome (403) before anything
// is looked up. Keys are opaque strings of at most `max_key_bytes`, never file paths.
//
// An upload is two calls. `put_manifest` checks the manifest and returns the chunks the account
// must still send (the Want list); the protocol layer keeps the announced manifest for its
// session and, once the chunks have arrived (ChunkStore::put), calls `commit`, which refuses
// with MissingChunks (422) while any chunk is not held.
//
// Nothing is lost by one request: deleting an object moves it to the account's trash, and
// overwriting one keeps the replaced content as an earlier version of its key (trash.h,
// versions.h), both until they are purged. Folder markers, which hold nothing, go at once, and so
// does an object whose content a rename has just copied to its new key. Chunks that nothing
// references any more, neither an object nor a kept entry, are removed by the collector after
// the grace period.
//
// Both calls keep the account within its quota (quota.h): only growth counts, so an object may
// always be replaced by one no larger. An announcement that needs new chunks is also refused
// below the free-space watermark (free_space.h); a commit never is, since its chunks are
// already stored.
//
//   auto want = store.objects().put_manifest(account, manifest);   // PutManifest -> Want
//   ...                                                             // chunk streams
//   auto cls = store.objects().commit(account, manifest);          // CommitManifest -> Ack
//   auto page = store.objects().list(account, "ada/photos/", cursor);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/durability.h"
#include "core/content/manifest.h"
#include "server/store/account.h"
#include "server/store/chunk_store.h"
#include "server/store/database.h"
#include "server/store/free_space.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

// ObjectStat is what Stat reports.
struct ObjectStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  DurabilityClass durability = DurabilityClass::Durable;

  friend bool operator==(const ObjectStat&, const ObjectStat&) = default;
};

// ObjectSummary is one object as a scan reports it: enough for a listing that shows sizes, times
// and entity tags without reading manifests.
struct ObjectSummary {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string tag;  // content_tag of its chunk list
};

// CommitMode says whether a commit may replace an object already under the key.
enum class CommitMode { Replace, IfAbsent };

// ListPage is one page of a listing: keys in ascending byte order, and the cursor of the next
// page when there is one (absent on the last page).
struct ListPage {
  std::vector<std::string> keys;
  std::optional<std::string> cursor;
};

class ObjectStore {
 public:
  ObjectStore(Database& db, ChunkStore& chunks, FreeSpace& space, const StoreOptions& options, Clock clock)
      : db_(db), chunks_(chunks), space_(space), options_(options), clock_(std::move(clock)) {}

  // put_manifest checks `manifest` for `account` and returns the hashes of its chunks the
  // account must still send (ChunkStore::missing), in manifest order, each once. Nothing is
  // stored. Errors: InvalidKey (400), OutsideHome (403), InvalidManifest (400: version other
  // than 0, chunks not contiguous or not adding up to the size, more than `max_chunks` chunks, a
  // chunk above 4 MiB, one hash with two lengths, an oversized content type), OverQuota (507)
  // when the object would take the account above its quota, InsufficientStorage (507) when
  // chunks are wanted and the disk is below its watermark, NoSuchUser (404), Internal (500).
  [[nodiscard]] std::expected<std::vector<ChunkHash>, StoreError> put_manifest(const Account& account,
                                                                               const Manifest& manifest);

  // commit stores `manifest` under its key, in one durable transaction. An object there is kept
  // as an earlier version (no more than `max_versions` per key), unless it is a folder marker or
  // holds the same chunks. Kept entries of the account make way, oldest first, when the quota
  // has no room otherwise. Errors: those of put_manifest but InsufficientStorage; NoSuchUser (404) when
  // the account no longer exists; MissingChunks (422) when the account does not hold every
  // chunk, or one is marked damaged (nothing changes); ChunkLengthMismatch (400) when a chunk's
  // length differs from the stored chunk's; with IfAbsent, KeyExists (409) when an object is
  // already there (checked in the same transaction, so of two such commits to one key exactly
  // one wins). Returns Durable.
  [[nodiscard]] std::expected<DurabilityClass, StoreError> commit(const Account& account, const Manifest& manifest,
                                                                  CommitMode mode = CommitMode::Replace);

  // check_room tells whether a new object of `bytes` bytes, made of chunks not stored yet, has
  // room: within the account's quota and above the disk's watermark. For content received in
  // pieces (a transfer page), so that a file that cannot be kept is refused before it is read.
  // Errors: OverQuota, InsufficientStorage (507); NoSuchUser; Internal.
  [[nodiscard]] std::expected<void, StoreError> check_room(const Account& account, std::uint64_t bytes);

  // get returns the manifest stored under `key`. Errors: InvalidKey, OutsideHome, NoSuchKey (404).
  [[nodiscard]] std::expected<Manifest, StoreError> get(const Account& account, std::string_view key);

  // stat returns size, mtime and durability of `key`. Errors: as get.
  [[nodiscard]] std::expected<ObjectStat, StoreError> stat(const Account& account, std::string_view key);

  // remove deletes the object under `key` and the share links made for it: the object goes to
  // the trash, a folder marker is dropped. With `moved_to`, the key a rename has just copied the
  // object to, an object whose content is still the one under `moved_to` is dropped instead,
  // and its earlier versions follow it there. Errors: as get. Returns Durable.
  [[nodiscard]] std::expected<DurabilityClass, StoreError> remove(
      const Account& account, std::string_view key, std::optional<std::string_view> moved_to = std::nullopt);

  // scan returns up to `limit` objects with keys in [from, end) (or (from, end) when
  // `exclusive`), in ascending byte order; `end` empty means the end of the home. `from` must
  // start with the account's home prefix. Errors: InvalidKey, OutsideHome.
  [[nodiscard]] std::expected<std::vector<ObjectSummary>, StoreError> scan(const Account& account,
                                                                           std::string_view from, bool exclusive,
                                                                           std::string_view end, std::size_t limit);

  // content_tag names an object's content: a digest of its chunk list and the chunk count
  // ("9f2c…-3"). Objects with the same bytes cut the same way share it; any change of content
  // changes it. Entity tags of the web face are built from it.
  static std::string content_tag(const std::vector<ChunkRef>& chunks);

  // list returns one page of the keys that start with `prefix`, at any depth, after `cursor`
  // (absent for the first page). A prefix that is itself a start of the home prefix ("" or
  // "ad" for the account "ada") lists the whole home. `page_size` 0 means the configured size.
  // Errors: InvalidKey (prefix too long or with NUL), OutsideHome, InvalidCursor (400) for a
  // cursor this listing did not hand out.
  [[nodiscard]] std::expected<ListPage, StoreError> list(const Account& account, std::string_view prefix,
                                                         const std::optional<std::string>& cursor,
                                                         std::size_t page_size = 0);

 private:
  std::optional<StoreError> check_key_of(const Account& account, std::string_view key) const;
  std::optional<StoreError> check_manifest(const Account& account, const Manifest& manifest) const;

  // check_quota refuses a manifest that would grow the account's use above its quota.
  std::expected<void, StoreError> check_quota(const Account& account, const Manifest& manifest);

  Database& db_;
  ChunkStore& chunks_;
  FreeSpace& space_;
  const StoreOptions& options_;
  Clock clock_;
};

}  // namespace kelvo::server
