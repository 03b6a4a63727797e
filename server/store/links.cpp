#include "server/store/links.h"

#include "server/store/naming.h"
#include "server/store/secret.h"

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

  auto made = db_.write([&](SqliteDb& c) -> Result<void> {
    auto object = c.query("SELECT 1 FROM objects WHERE key = ?1");
    if (!object) return std::unexpected(object.error());
    object->bind(1, key);
    auto row = object->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    auto q = c.query("INSERT INTO links (id_hash, key, account, expires_at) VALUES (?1, ?2, ?3, ?4)");
    if (!q) return std::unexpected(q.error());
    q->bind_blob(1, sha256(id)).bind(2, key).bind(3, account.name).bind(4, expires_at);
    return q->run();
  });
  if (!made) return std::unexpected(made.error());
  std::string base = options_.public_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ShareLink{base + "/" + id, expires_at};
}

std::expected<LinkTarget, StoreError> Links::resolve(std::string_view id) {
  if (id.size() != 2 * LINK_ID_BYTES) return std::unexpected(StoreError{Kind::NoSuchLink, ""});
  const std::int64_t now = clock_();
  return db_.read([&](SqliteDb& c) -> Result<LinkTarget> {
    auto q = c.query("SELECT account, key, expires_at FROM links WHERE id_hash = ?1 AND expires_at > ?2");
    if (!q) return std::unexpected(q.error());
    q->bind_blob(1, sha256(id)).bind(2, now);
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchLink, ""});
    return LinkTarget{q->text(0), q->text(1), q->int64(2)};
  });
}

}  // namespace kelvo::server
