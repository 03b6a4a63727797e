// Store: the reference server's persistent state in one data directory — metadata in SQLite
// (meta.db), chunk contents as files (chunks/, or elsewhere as StoreOptions::chunks says: another
// folder, an S3 bucket), the key that seals recovery-photo hashes (photo.key) and room kept for
// sign-ins on a full disk (reserve) — and the parts that work on it.
//
// One process owns a data directory at a time (an exclusive lock on its "lock" file). The
// directory and everything in it belong to the server's user alone (0700 folders, 0600 files,
// whatever the umask; looser modes found at open are tightened). Every call is synchronous and
// may block on disk, hashing or a password check: the protocol layer runs them on a blocking
// pool, never on the network thread. All parts may be called from several threads at once.
//
//   StoreOptions options;
//   options.dir = "/var/lib/kelvo";
//   auto store = Store::open(options);
//   if (!store) die(to_string(store.error()));
//   auto session = (*store)->accounts().sign_in(hello.auth);
//   auto want = (*store)->objects().put_manifest(session->account, manifest);
//   (*store)->collect_garbage();     // now and then, e.g. hourly
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "server/store/accounts.h"
#include "server/store/bindings.h"
#include "server/store/chunk_store.h"
#include "server/store/database.h"
#include "server/store/disk_reserve.h"
#include "server/store/free_space.h"
#include "server/store/links.h"
#include "server/store/object_store.h"
#include "server/store/pages.h"
#include "server/store/photo_seal.h"
#include "server/store/scrub.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"
#include "server/store/trash.h"
#include "server/store/versions.h"

namespace kelvo::server {

// GcReport says what one collection removed.
struct GcReport {
  GcChunks chunks;
  GcChunks orphans;    // files without a record, when the collection swept the chunk folder
  bool swept = false;  // whether it did
  std::uint64_t tokens_expired = 0;
  std::uint64_t links_expired = 0;
  std::uint64_t retained_purged = 0;  // trash entries and earlier versions past their days
};

class Store {
 public:
  // open checks the options, creates the directory if needed, takes its lock, reads (or makes)
  // the photo key, opens (and migrates) the database and the chunk engine, and puts the disk
  // reserve in place when there is room (chunks in a folder only: the watermark and the reserve
  // guard the disk chunk files would fill). Errors: InvalidSetting for an option out of its range,
  // StoreLocked when another process holds the directory, SchemaTooNew for a database written by
  // a newer server, WrongPhotoKey for a photo key other than the one the database's values were
  // sealed with (StoreOptions::adopt_photo_key), Internal otherwise.
  [[nodiscard]] static std::expected<std::unique_ptr<Store>, StoreError> open(StoreOptions options);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  ObjectStore& objects() { return *objects_; }
  ChunkStore& chunks() { return *chunks_; }
  Accounts& accounts() { return *accounts_; }
  Bindings& bindings() { return *bindings_; }
  Pages& pages() { return *pages_; }
  Links& links() { return *links_; }
  Trash& trash() { return *trash_; }
  Versions& versions() { return *versions_; }
  const StoreOptions& options() const { return options_; }
  // storage says where the metadata and the chunks live, for logs, without any password:
  // "metadata in …, chunks in …".
  const std::string& storage() const { return storage_; }
  // set_public_base_url changes the prefix of the share links made from now on. Call it before
  // serving (it is not synchronised with link making): a listener on port 0 learns its port late.
  void set_public_base_url(std::string url) { options_.public_base_url = std::move(url); }

  // collect_garbage purges the trash entries and earlier versions older than `trash_days`, then
  // removes unreferenced chunks whose grace has passed, expired tokens and expired links; at its first run and then
  // every `sweep_interval_secs` it also sweeps the chunk folder for orphan files (ChunkStore::sweep_orphans). It puts
  // the disk reserve back when there is room again. Collections run one at a time.
  [[nodiscard]] std::expected<GcReport, StoreError> collect_garbage();

  // scrub reads every chunk back and reports the damaged ones with the objects they hurt (scrub.h).
  [[nodiscard]] std::expected<ScrubReport, StoreError> scrub();

 private:
  explicit Store(StoreOptions options) : options_(std::move(options)) {}
  std::expected<void, StoreError> lock_directory();

  StoreOptions options_;
  std::string storage_;
  int lock_fd_ = -1;
  std::unique_ptr<PhotoSeal> photo_seal_;
  std::unique_ptr<FreeSpace> space_;
  std::unique_ptr<DiskReserve> reserve_;
  // gc_mutex_ keeps collections one at a time; last_sweep_ is when the last one swept.
  std::mutex gc_mutex_;
  std::optional<std::int64_t> last_sweep_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<ChunkStore> chunks_;
  std::unique_ptr<ObjectStore> objects_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<Bindings> bindings_;
  std::unique_ptr<Pages> pages_;
  std::unique_ptr<Links> links_;
  std::unique_ptr<Trash> trash_;
  std::unique_ptr<Versions> versions_;
};

}  // namespace kelvo::server
