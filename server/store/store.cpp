#include "server/store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "server/store/durable_file.h"
#include "server/store/schema.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {

std::int64_t system_clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<std::unique_ptr<Store>, StoreError> Store::open(StoreOptions options) {
  if (!init_secrets()) return std::unexpected(internal_error("libsodium cannot be initialised"));
  if (!options.clock) options.clock = system_clock_seconds;
  if (auto made = make_dirs_durably(options.dir); !made) return std::unexpected(internal_error(made.error()));

  std::unique_ptr<Store> store(new Store(std::move(options)));
  const StoreOptions& o = store->options_;
  const auto lock_path = o.dir / "lock";
  store->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (store->lock_fd_ < 0)
    return std::unexpected(internal_error("open " + lock_path.string() + ": " + std::strerror(errno)));
  if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(StoreError{StoreError::Kind::StoreLocked, o.dir.string()});
    return std::unexpected(internal_error("lock " + lock_path.string() + ": " + std::strerror(errno)));
  }

  auto db = Database::open(o.dir / "meta.db", {o.connections, o.busy_timeout_ms}, schema_steps());
  if (!db) return std::unexpected(db.error());
  store->db_ = std::move(*db);
  auto chunks = ChunkStore::open(o.dir / "chunks", *store->db_, o.clock);
  if (!chunks) return std::unexpected(chunks.error());
  store->chunks_ = std::move(*chunks);
  store->objects_ = std::make_unique<ObjectStore>(*store->db_, *store->chunks_, o, o.clock);
  store->accounts_ = std::make_unique<Accounts>(*store->db_, o, o.clock);
  store->bindings_ = std::make_unique<Bindings>(*store->db_, o);
  store->pages_ = std::make_unique<Pages>(*store->db_, o.clock);
  store->links_ = std::make_unique<Links>(*store->db_, o, o.clock);
  return store;
}

Store::~Store() {
  // Close the database before giving up the directory.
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
  GcReport report;
  auto chunks = chunks_->collect(options_.chunk_grace_secs);
  if (!chunks) return std::unexpected(chunks.error());
  report.chunks = *chunks;
  const std::int64_t now = options_.clock();
  auto purged = db_->write([&](SqliteDb& db) -> std::expected<void, StoreError> {
    STORE_TRY(run(db, "DELETE FROM tokens WHERE expires_at <= ?1", now));
    report.tokens_expired = static_cast<std::uint64_t>(db.changes());
    STORE_TRY(run(db, "DELETE FROM links WHERE expires_at <= ?1", now - options_.expired_link_keep_secs));
    report.links_expired = static_cast<std::uint64_t>(db.changes());
    return {};
  });
  if (!purged) return std::unexpected(purged.error());
  if (auto old = pages_->forget_received_before(Pages::day_of(now) - 1); !old) return std::unexpected(old.error());
  return report;
}

}  // namespace kelvo::server
