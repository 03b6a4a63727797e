// StoreOptions: the settings of the server's storage, with the defaults a server runs with.
//
//   StoreOptions options;
//   options.dir = "/var/lib/kelvo";
//   options.public_base_url = "https://drive.example.org/l";
//   auto store = Store::open(options);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "server/store/store_error.h"

namespace kelvo::server {

// Clock returns the current time in whole seconds since 1970-01-01 00:00 UTC.
using Clock = std::function<std::int64_t()>;

// system_clock_seconds is the default Clock.
std::int64_t system_clock_seconds();

// PasswordCost selects the Argon2id limits of libsodium for new password hashes: Interactive
// for a server, Min only for tests (it makes a hash cheap to guess).
enum class PasswordCost { Min, Interactive, Moderate };

// The ranges of the settings an operator chooses.
inline constexpr std::size_t MAX_PAGE_SIZE = 100000;
inline constexpr unsigned MAX_PHOTO_TOLERANCE_BITS = 16;
inline constexpr unsigned MAX_TRASH_DAYS = 3650;
inline constexpr std::size_t MAX_VERSIONS = 1000;

struct StoreOptions {
  // dir holds meta.db (SQLite), chunks/ (chunk files), photo.key, the reserve and the lock
  // file; created if missing.
  std::filesystem::path dir;
  // metadata is where the metadata lives (metadata_location.h): empty for dir/meta.db,
  // "sqlite:PATH", or "postgresql://...".
  std::string metadata;
  // chunks is where chunk contents live (chunk_location.h): empty for dir/chunks, "dir:PATH",
  // or "s3://BUCKET/PREFIX?endpoint=...&region=...".
  std::string chunks;
  // page_size is how many keys one listing page carries (1 to MAX_PAGE_SIZE).
  std::size_t page_size = 1000;
  // max_key_bytes bounds every key, prefix and folder path.
  std::size_t max_key_bytes = 1024;
  // max_chunks is the largest chunk count of one manifest (262,144 chunks of 4 MiB = 1 TiB).
  std::size_t max_chunks = 262144;
  // max_content_type_bytes bounds a manifest's media type.
  std::size_t max_content_type_bytes = 255;
  // chunk_grace_secs is how long a chunk no manifest references survives: the time an upload
  // has between sending its chunks and committing.
  std::int64_t chunk_grace_secs = 24 * 3600;
  // sweep_interval_secs is how often the collector also walks the chunk folder for files without
  // a record (the first collection after opening always does).
  std::int64_t sweep_interval_secs = 6 * 3600;
  // min_free_bytes is the free-space watermark: new content is refused (InsufficientStorage)
  // when it would leave less free on the data folder's file system. 0 turns it off.
  std::uint64_t min_free_bytes = 1ull << 30;
  // disk_reserve_bytes is the room kept in the data folder's "reserve" file so that sign-ins can
  // still be recorded on a full disk (disk_reserve.h). 0 keeps none.
  std::uint64_t disk_reserve_bytes = 16ull << 20;
  // trash_days is how long deleted objects stay in their account's trash and replaced ones stay
  // as earlier versions before the collector purges them (1 to MAX_TRASH_DAYS).
  unsigned trash_days = 30;
  // max_versions is how many earlier versions a key keeps at most, the oldest purged first (0 to
  // MAX_VERSIONS; 0 keeps none).
  std::size_t max_versions = 50;
  // token_ttl_secs is the lifetime of a session token.
  std::int64_t token_ttl_secs = 30 * 24 * 3600;
  // max_tokens_per_account: issuing one more drops the account's oldest.
  std::size_t max_tokens_per_account = 50;
  // photo_tolerance_bits: a recovery photo matches when its hash differs in at most this many
  // bits (0 to MAX_PHOTO_TOLERANCE_BITS). Measured with bench_photo_tolerance: resized (25-200 %)
  // and recompressed (JPEG 60-90) copies differ by 3 bits at the median, and 83-92 % of them by
  // at most 6; but two different photographs of one object came within 10 bits of each other and
  // two icons of kindred things within 8, so each bit more lets a look-alike through sooner.
  unsigned photo_tolerance_bits = 6;
  // photo_min_bits: a registered photo hash needs at least this many 1 bits and as many 0 bits,
  // so that flat or gradient images (all zeros, all ones) cannot serve as a credential.
  unsigned photo_min_bits = 32;
  // public_base_url prefixes every share link: <public_base_url>/<random id>.
  std::string public_base_url = "https://drive.kelvo.ch/l";
  // expired_link_keep_secs is how long an expired link is remembered (and answered as expired)
  // before the collector forgets it.
  std::int64_t expired_link_keep_secs = 30 * 24 * 3600;
  // max_link_ttl_secs is the longest lifetime a share link may ask for.
  std::uint64_t max_link_ttl_secs = 365 * 24 * 3600;
  // password_cost is the Argon2id cost of new password hashes.
  PasswordCost password_cost = PasswordCost::Interactive;
  // connections is the number of database connections (threads that can use the store at once).
  std::size_t connections = 4;
  // busy_timeout_ms is how long a write waits for another writer.
  int busy_timeout_ms = 5000;
  // adopt_photo_key makes the data folder's photo key the database's own when it does not open
  // what the database holds sealed, instead of refusing to open: for an operator whose key is
  // lost for good (photos registered before no longer match, link addresses made before can no
  // longer be shown; the links themselves keep working).
  bool adopt_photo_key = false;
  // clock gives the time; empty means system_clock_seconds. Tests set their own.
  Clock clock;
};

// retention_secs is how long the trash and earlier versions are kept, in seconds.
inline std::int64_t retention_secs(const StoreOptions& options) {
  return static_cast<std::int64_t>(options.trash_days) * 24 * 3600;
}

// check_options tells what is wrong with `options`, if anything: a setting out of its range
// (InvalidSetting, naming the setting and its range).
std::optional<StoreError> check_options(const StoreOptions& options);

}  // namespace kelvo::server
