/*
 * Creates, resolves, lists, revokes and counts time-limited share links, each kept as a row of the
 * links table keyed by the SHA-256 digest of a random hex id. make draws the id, stores its digest
 * and a copy sealed with the owner's account name as context, and returns the public URL built by
 * url. resolve and count_download find the row again by hashing the id taken from that URL. list
 * and revoke name a link only by the first LINK_REF_BYTES of its digest, and list opens the sealed
 * copy to show the address again. Each call reads clock_ once and compares expiry against that
 * value.
 */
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

// seal_context binds a sealed link id to its account: copied into another account's row, it
// does not open.
std::string seal_context(const Account& account) { return "link:" + account.name; }

// Views the characters of text as bytes without copying, so the hex id can be sealed as bytes; the
// span is only valid while text is.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<ShareLink, StoreError> Links::make(const Account& account, std::string_view key, std::uint64_t ttl_secs) {
  // Key and TTL are validated before any database work, so a bad request fails without opening a
  // transaction.
  if (auto bad = check_key_in_home(account, key, options_.max_key_bytes)) return std::unexpected(*bad);
  // Zero is rejected, as is anything above max_link_ttl_secs.
  if (ttl_secs == 0 || ttl_secs > options_.max_link_ttl_secs)
    return std::unexpected(StoreError{Kind::InvalidLinkTtl, std::to_string(ttl_secs)});
  const std::string id = random_hex(LINK_ID_BYTES);
  // Expiry is an absolute clock value: now 1000 with ttl_secs 604800 gives expires_at 605800.
  const std::int64_t expires_at = clock_() + static_cast<std::int64_t>(ttl_secs);

  // The object check and the insert run in one write transaction, so the link is recorded only
  // while its object exists.
  auto made = db_.write([&](SqlConnection& db) -> Result<void> {
    auto object = exists(db, "SELECT 1 FROM objects WHERE key = ?1", key);
    if (!object) return std::unexpected(object.error());
    if (!*object) return std::unexpected(StoreError{Kind::NoSuchKey, std::string(key)});
    // created_at is expires_at minus the TTL, which is the clock value read above. Only the id's
    // digest is stored in clear; the id itself is stored only sealed to this account.
    return run(db,
               "INSERT INTO links (id_hash, key, account, expires_at, created_at, downloads, sealed_id) "
               "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
               sha256(id), key, account.name, expires_at, expires_at - static_cast<std::int64_t>(ttl_secs),
               seal_.seal_bytes(as_bytes(id), seal_context(account)));
  });
  if (!made) return std::unexpected(made.error());
  // The plain id leaves the store only inside this URL.
  return ShareLink{url(id), expires_at};
}

std::string Links::url(std::string_view id) const {
  std::string base = options_.public_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(id);
}

std::expected<LinkTarget, StoreError> Links::resolve(std::string_view id) {
  // Any id that is not exactly 32 characters is answered NoSuchLink without a query; other ids
  // simply find no matching digest.
  if (id.size() != 2 * LINK_ID_BYTES) return std::unexpected(StoreError{Kind::NoSuchLink, ""});
  const std::int64_t now = clock_();
  return db_.read([&](SqlConnection& db) -> Result<LinkTarget> {
    auto target = one<LinkTarget, std::string, std::string, std::int64_t>(
        db, "SELECT account, key, expires_at FROM links WHERE id_hash = ?1", sha256(id));
    if (!target) return std::unexpected(target.error());
    if (!*target) return std::unexpected(StoreError{Kind::NoSuchLink, ""});
    // An expired row not yet purged answers LinkExpired; at now == expires_at the link already
    // counts as expired.
    if ((*target)->expires_at <= now) return std::unexpected(StoreError{Kind::LinkExpired, ""});
    return std::move(**target);
  });
}

std::expected<std::vector<LinkInfo>, StoreError> Links::list(const Account& account) {
  const std::int64_t now = clock_();
  struct Row {
    std::vector<std::uint8_t> ref;
    std::string key;
    std::optional<std::vector<std::uint8_t>> sealed_id;
    std::optional<std::int64_t> created_at;
    std::int64_t expires_at = 0;
    std::uint64_t downloads = 0;
  };
  // The reference is cut from the digest in SQL, so only its first LINK_REF_BYTES bytes are read.
  // Rows need expires_at > now, the same boundary resolve uses.
  auto rows = db_.read([&](SqlConnection& db) {
    return all<Row, std::vector<std::uint8_t>, std::string, std::optional<std::vector<std::uint8_t>>,
               std::optional<std::int64_t>, std::int64_t, std::uint64_t>(
        db,
        "SELECT substr(id_hash, 1, ?3), key, sealed_id, created_at, expires_at, downloads FROM links "
        "WHERE account = ?1 AND expires_at > ?2 ORDER BY expires_at DESC, key",
        account.name, now, static_cast<std::int64_t>(LINK_REF_BYTES));
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<LinkInfo> links;
  links.reserve(rows->size());
  for (Row& row : *rows) {
    // A sealed id that does not open (another key, or altered) leaves the link without its
    // address rather than failing the listing.
    std::optional<std::string> address;
    if (row.sealed_id) {
      // The context must be the same account name make sealed with; otherwise unseal_bytes gives
      // nothing and address stays empty.
      if (auto id = seal_.unseal_bytes(*row.sealed_id, seal_context(account)))
        address = url(std::string(id->begin(), id->end()));
    }
    links.push_back(LinkInfo{to_hex(row.ref), std::move(row.key), std::move(address), row.created_at, row.expires_at,
                             row.downloads});
  }
  return links;
}

std::expected<void, StoreError> Links::revoke(const Account& account, std::string_view ref) {
  auto prefix = from_hex(ref);
  // A ref that is not hex, or not exactly LINK_REF_BYTES long, fails as NoSuchEntry, the same as
  // an unknown one. The delete has no expiry filter, so an expired link not yet purged can be
  // revoked too.
  if (!prefix || prefix->size() != LINK_REF_BYTES) return std::unexpected(StoreError{Kind::NoSuchEntry, ""});
  return db_.write([&](SqlConnection& db) -> Result<void> {
    STORE_TRY(run(db, "DELETE FROM links WHERE account = ?1 AND substr(id_hash, 1, ?3) = ?2", account.name, *prefix,
                  static_cast<std::int64_t>(LINK_REF_BYTES)));
    // changes() is the number of rows this DELETE removed; 0 means no link of this account
    // matched.
    if (db.changes() == 0) return std::unexpected(StoreError{Kind::NoSuchEntry, std::string(ref)});
    return {};
  });
}

std::expected<void, StoreError> Links::count_download(std::string_view id) {
  // A malformed id counts nothing and succeeds, and an unknown id updates no row, so a download is
  // never refused on account of the link.
  if (id.size() != 2 * LINK_ID_BYTES) return {};
  return db_.write([&](SqlConnection& db) {
    return run(db, "UPDATE links SET downloads = downloads + 1 WHERE id_hash = ?1", sha256(id));
  });
}

}  // namespace kelvo::server
