#include "server/store/links.h"

#include "server/store/naming.h"
#include "server/store/secret.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

template <class T>
using Result = std::expected<T, StoreError>;

// Link ids are 16 random bytes written as 32 hex digits.
constexpr std::size_t LINK_ID_BYTES = 16;

}  // namespace

std::expected<ShareLink, StoreError> Links::make(const Account& account, std::string_view key, std::uint64_t ttl_secs) {
  if (auto bad = check_key_in_home(account, key, options_.max_key_bytes)) return std::unexpected(*bad);
  if (ttl_secs == 0 || ttl_secs > options_.max_link_ttl_secs)
    return std::unexpected(StoreError{Kind::InvalidLinkTtl, std::to_string(ttl_secs)});
  const std::string id = random_hex(LINK_ID_BYTES);
  const std::int64_t expires_at = clock_() + static_cast<std::int64_t>(ttl_secs);

  auto made = db_.write([&](SqliteDb& db) -> Result<void> {
    auto object = exists(db, "SELECT 1 FROM objects WHERE key = ?1", key);
    if (!object) return std::unexpected(object.error());
    if (!*object) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    return run(db, "INSERT INTO links (id_hash, key, account, expires_at) VALUES (?1, ?2, ?3, ?4)", sha256(id), key,
               account.name, expires_at);
  });
  if (!made) return std::unexpected(made.error());
  std::string base = options_.public_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ShareLink{base + "/" + id, expires_at};
}

std::expected<LinkTarget, StoreError> Links::resolve(std::string_view id) {
  if (id.size() != 2 * LINK_ID_BYTES) return std::unexpected(StoreError{Kind::NoSuchLink, ""});
  const std::int64_t now = clock_();
  return db_.read([&](SqliteDb& db) -> Result<LinkTarget> {
    auto target = one<LinkTarget, std::string, std::string, std::int64_t>(
        db, "SELECT account, key, expires_at FROM links WHERE id_hash = ?1", sha256(id));
    if (!target) return std::unexpected(target.error());
    if (!*target) return std::unexpected(StoreError{Kind::NoSuchLink, ""});
    if ((*target)->expires_at <= now) return std::unexpected(StoreError{Kind::LinkExpired, ""});
    return std::move(**target);
  });
}

}  // namespace kelvo::server
