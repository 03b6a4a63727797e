// Links: time-limited share links to objects.
//
// A link is <public_base_url>/<id>, the id 128 random bits in hex. Only the id's SHA-256 digest
// is stored, with the key, the owning account and the expiry; deleting the object deletes its
// links. An expired link stops resolving at once but is remembered for a while (so whoever opens
// it learns that it expired rather than that it never existed), then the collector purges it.
//
// Its owner can list the live ones, with their addresses, and revoke one. The id is looked up by
// its digest and otherwise kept only sealed under the server's key (photo_seal.h), for its owner
// to copy again: a copy of the database alone opens no link. In the list a link is named by its
// reference, the first 8 bytes of the id's digest in hex. The web face counts the link's downloads.
//
//   auto link = links.make(account, "ada/report.pdf", 604800);   // MakeLink -> LinkOk
//   auto target = links.resolve(id);                              // whoever serves the link
//   auto live = links.list(account);                              // references, keys, counts
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/account.h"
#include "server/store/database.h"
#include "server/store/photo_seal.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

namespace kelvo::server {

// ShareLink is the members of LinkOk.
struct ShareLink {
  std::string url;
  std::int64_t expires_at = 0;
};

// LinkTarget is the object a live link opens.
struct LinkTarget {
  std::string account;
  std::string key;
  std::int64_t expires_at = 0;
};

// LinkInfo is one live link as its owner sees it.
struct LinkInfo {
  std::string ref;                         // 16 hex digits, see above
  std::string key;                         // the object it opens
  std::optional<std::string> url;          // none for links made before their ids were kept sealed
  std::optional<std::int64_t> created_at;  // none for links made before creation times were kept
  std::int64_t expires_at = 0;
  std::uint64_t downloads = 0;  // downloads of the file through the link the web face counted

  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

// LINK_REF_BYTES is how many bytes of the id's digest a reference shows.
inline constexpr std::size_t LINK_REF_BYTES = 8;

class Links {
 public:
  // `seal` keeps each link's id sealed for its owner, who may copy the address again.
  Links(Database& db, const StoreOptions& options, Clock clock, const PhotoSeal& seal)
      : db_(db), options_(options), clock_(std::move(clock)), seal_(seal) {}

  // make records a link to the object `key`, valid `ttl_secs` from now. Errors: InvalidKey
  // (400), OutsideHome (403), InvalidLinkTtl (400: 0 or above `max_link_ttl_secs`), NoSuchKey
  // (404), Internal.
  [[nodiscard]] std::expected<ShareLink, StoreError> make(const Account& account, std::string_view key,
                                                          std::uint64_t ttl_secs);

  // resolve returns the object of a live link, given the id (the last segment of the URL).
  // Errors: NoSuchLink (404) for an unknown id (or one purged long after it expired);
  // LinkExpired (410) for an expired one.
  [[nodiscard]] std::expected<LinkTarget, StoreError> resolve(std::string_view id);

  // list returns the account's links that have not expired, the latest expiry first.
  [[nodiscard]] std::expected<std::vector<LinkInfo>, StoreError> list(const Account& account);

  // revoke deletes the account's link `ref` at once. Errors: NoSuchEntry (404) for a reference
  // of no live or expired link of the account (or not 16 hex digits).
  [[nodiscard]] std::expected<void, StoreError> revoke(const Account& account, std::string_view ref);

  // count_download adds a download to the link `id` (nothing for an unknown one).
  [[nodiscard]] std::expected<void, StoreError> count_download(std::string_view id);

 private:
  Database& db_;
  const StoreOptions& options_;
  Clock clock_;
  const PhotoSeal& seal_;

  // url is the address of the link `id`.
  std::string url(std::string_view id) const;
};

}  // namespace kelvo::server
