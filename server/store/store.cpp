#include "server/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/store/chunk_location.h"
#include "server/store/durable_file.h"
#include "server/store/retained_rows.h"
#include "server/store/schema.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

// keep_folder_private makes the data folder and every entry at its top private; the chunk
// files below are seen to by the sweep, which walks them anyway.
std::expected<void, StoreError> keep_folder_private(const std::filesystem::path& dir) {
  STORE_TRY(keep_private(dir));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) STORE_TRY(keep_private(entry.path()));
  if (ec) return std::unexpected(internal_error("listing " + dir.string() + ": " + ec.message()));
  return {};
}

// check_photo_key makes sure the key in `key_file` is the one this database's values were sealed
// with: the first open seals a known text with it, every later open (of this server or another
// sharing the database) must unseal it. A different key would otherwise show only later, as
// photos that never match and link addresses that do not open.
// With `adopt`, a key that does not open it seals it anew instead.
std::expected<void, StoreError> check_photo_key(Database& database, const PhotoSeal& seal,
                                                const std::filesystem::path& key_file, bool adopt) {
  static constexpr std::string_view CHECK_NAME = "photo key";
  static constexpr std::string_view CHECK_TEXT = "kelvo photo key check";
  const auto text = std::as_bytes(std::span(CHECK_TEXT));
  const std::span<const std::uint8_t> known(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return database.write([&](SqlConnection& db) -> std::expected<void, StoreError> {
    auto sealed =
        one<std::vector<std::uint8_t>>(db, "SELECT sealed FROM sealed_checks WHERE name = ?1", std::string(CHECK_NAME));
    if (!sealed) return std::unexpected(sealed.error());
    if (!*sealed)
      return run(db, "INSERT INTO sealed_checks (name, sealed) VALUES (?1, ?2)", std::string(CHECK_NAME),
                 seal.seal_bytes(known, CHECK_NAME));
    auto opened = seal.unseal_bytes(**sealed, CHECK_NAME);
    if (opened && std::ranges::equal(*opened, known)) return {};
    if (!adopt) return std::unexpected(StoreError{StoreError::Kind::WrongPhotoKey, key_file.string()});
    return run(db, "UPDATE sealed_checks SET sealed = ?2 WHERE name = ?1", std::string(CHECK_NAME),
               seal.seal_bytes(known, CHECK_NAME));
  });
}

}  // namespace

std::expected<void, StoreError> Store::lock_directory() {
  const auto lock_path = options_.dir / "lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (lock_fd_ < 0) return std::unexpected(file_error("open", lock_path));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(StoreError{StoreError::Kind::StoreLocked, options_.dir.string()});
    return std::unexpected(file_error("lock", lock_path));
  }
  return {};
}

std::expected<std::unique_ptr<Store>, StoreError> Store::open(StoreOptions options) {
  if (!init_secrets()) return std::unexpected(internal_error("libsodium cannot be initialised"));
  if (auto bad = check_options(options)) return std::unexpected(*bad);
  auto where = parse_chunk_location(options.chunks, options.dir);
  if (!where) return std::unexpected(where.error());
  if (!options.clock) options.clock = system_clock_seconds;
  STORE_TRY(make_dirs_durably(options.dir));

  std::unique_ptr<Store> store(new Store(std::move(options)));
  const StoreOptions& o = store->options_;
  STORE_TRY(store->lock_directory());
  STORE_TRY(keep_folder_private(o.dir));

  auto seal = PhotoSeal::open(o.dir / "photo.key");
  if (!seal) return std::unexpected(seal.error());
  store->photo_seal_ = std::move(*seal);
  auto location = parse_metadata_location(o.metadata, o.dir);
  if (!location) return std::unexpected(location.error());
  auto db = open_database(*location, {o.connections, o.busy_timeout_ms}, schema_steps(location->engine),
                          MigrationContext{store->photo_seal_.get()});
  if (!db) return std::unexpected(db.error());
  store->db_ = std::move(*db);
  store->storage_ = "metadata in " + shown(*location) + ", chunks in " + shown(*where);
  STORE_TRY(check_photo_key(*store->db_, *store->photo_seal_, o.dir / "photo.key", o.adopt_photo_key));
  // The watermark guards a disk that chunk files fill (an object store's room is its own
  // business); the reserve makes room for sign-ins on the disk of a SQLite file (a database
  // server keeps its own disk).
  const bool folder = is_folder(*where);
  const bool embedded = location->engine == Engine::Sqlite;
  store->space_ = std::make_unique<FreeSpace>(o.dir, folder ? o.min_free_bytes : 0);
  store->reserve_ = std::make_unique<DiskReserve>(o.dir / "reserve", embedded ? o.disk_reserve_bytes : 0);
  // Without room for it now, the reserve is made by a later collection.
  (void)store->reserve_->restore();
  auto engine = open_chunk_engine(*where, *store->space_);
  if (!engine) return std::unexpected(engine.error());
  store->chunks_ = std::make_unique<ChunkStore>(std::move(*engine), *store->db_, o.clock, o.chunk_grace_secs);
  store->objects_ = std::make_unique<ObjectStore>(*store->db_, *store->chunks_, *store->space_, o, o.clock);
  store->accounts_ = std::make_unique<Accounts>(*store->db_, o, o.clock, *store->photo_seal_, *store->reserve_);
  store->bindings_ = std::make_unique<Bindings>(*store->db_, o);
  store->pages_ = std::make_unique<Pages>(*store->db_, o.clock);
  store->links_ = std::make_unique<Links>(*store->db_, o, o.clock, *store->photo_seal_);
  store->trash_ = std::make_unique<Trash>(*store->db_, o, o.clock);
  store->versions_ = std::make_unique<Versions>(*store->db_, o, o.clock);
  return store;
}

Store::~Store() {
  // Close the database before giving up the directory.
  versions_.reset();
  trash_.reset();
  links_.reset();
  pages_.reset();
  bindings_.reset();
  accounts_.reset();
  objects_.reset();
  chunks_.reset();
  db_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<GcReport, StoreError> Store::collect_garbage() {
  std::lock_guard lock(gc_mutex_);
  GcReport report;
  const std::int64_t start = options_.clock();
  auto purged_retained =
      db_->write([&](SqlConnection& db) { return purge_retained_before(db, start - retention_secs(options_), start); });
  if (!purged_retained) return std::unexpected(purged_retained.error());
  report.retained_purged = *purged_retained;
  auto chunks = chunks_->collect(options_.chunk_grace_secs);
  if (!chunks) return std::unexpected(chunks.error());
  report.chunks = *chunks;
  const std::int64_t now = options_.clock();
  if (!last_sweep_ || now - *last_sweep_ >= options_.sweep_interval_secs) {
    auto orphans = chunks_->sweep_orphans(options_.chunk_grace_secs);
    if (!orphans) return std::unexpected(orphans.error());
    report.orphans = *orphans;
    report.swept = true;
    last_sweep_ = now;
  }
  auto purged = db_->write([&](SqlConnection& db) -> std::expected<void, StoreError> {
    STORE_TRY(run(db, "DELETE FROM tokens WHERE expires_at <= ?1", now));
    report.tokens_expired = static_cast<std::uint64_t>(db.changes());
    STORE_TRY(run(db, "DELETE FROM links WHERE expires_at <= ?1", now - options_.expired_link_keep_secs));
    report.links_expired = static_cast<std::uint64_t>(db.changes());
    return {};
  });
  if (!purged) return std::unexpected(purged.error());
  if (auto old = pages_->forget_received_before(Pages::day_of(now) - 1); !old) return std::unexpected(old.error());
  (void)reserve_->restore();
  return report;
}

std::expected<ScrubReport, StoreError> Store::scrub() { return kelvo::server::scrub(*db_, *chunks_); }

}  // namespace kelvo::server
