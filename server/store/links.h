// Links: time-limited share links to objects.
//
// A link is <public_base_url>/<id>, the id 128 random bits in hex. Only the id's SHA-256 digest
// is stored, with the key, the owning account and the expiry; deleting the object deletes its
// links. An expired link stops resolving at once but is remembered for a while (so whoever opens
// it learns that it expired rather than that it never existed), then the collector purges it.
//
//   auto link = links.make(account, "ada/report.pdf", 604800);   // MakeLink -> LinkOk
//   auto target = links.resolve(id);                              // whoever serves the link
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/store/account.h"
#include "server/store/database.h"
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

class Links {
 public:
  Links(Database& db, const StoreOptions& options, Clock clock)
      : db_(db), options_(options), clock_(std::move(clock)) {}

  // make records a link to the object `key`, valid `ttl_secs` from now. Errors: InvalidKey
  // (400), OutsideHome (403), InvalidLinkTtl (400: 0 or above `max_link_ttl_secs`), NoSuchKey
  // (404), Internal.
  [[nodiscard]] std::expected<ShareLink, StoreError> make(const Account& account, std::string_view key,
                                                          std::uint64_t ttl_secs);

  // resolve returns the object of a live link, given the id (the last segment of the URL).
  // Errors: NoSuchLink (404) for an unknown id (or one purged long after it expired);
  // LinkExpired (410) for an expired one.
  [[nodiscard]] std::expected<LinkTarget, StoreError> resolve(std::string_view id);

 private:
  Database& db_;
  const StoreOptions& options_;
  Clock clock_;
};

}  // namespace kelvo::server
