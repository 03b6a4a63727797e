// Pages: each account's public file-transfer page settings (handle, title, background scene).
//
// The handle becomes the first label of the page's host name, so it is a DNS label (1-63
// lower-case letters, digits, hyphens) unique across the server; an empty handle means the
// account has no page. An account that never saved a page reads the empty configuration.
//
//   auto page = pages.get(account);                              // SelfRpc "get_page"
//   pages.set(account, {"ada", "Ada's files", 1});               // SelfRpc "set_page"
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "server/store/account.h"
#include "server/store/database.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// PageConfig is the members of the page replies: "handle", "title", "scene".
struct PageConfig {
  std::string handle;
  std::string title;
  std::int64_t scene = 0;

  friend bool operator==(const PageConfig&, const PageConfig&) = default;
};

// MAX_PAGE_TITLE_BYTES bounds a page's title; MAX_PAGE_SCENE is the largest scene index.
inline constexpr std::size_t MAX_PAGE_TITLE_BYTES = 200;
inline constexpr std::int64_t MAX_PAGE_SCENE = 255;

class Pages {
 public:
  explicit Pages(Database& db) : db_(db) {}

  // get returns the account's page, or the empty configuration.
  [[nodiscard]] std::expected<PageConfig, StoreError> get(const Account& account);

  // set replaces the account's page. Errors: InvalidPage (400: a handle that is not a DNS label,
  // a title above 200 bytes or with a NUL byte, a scene outside 0-255); HandleTaken (409) when
  // another account uses the handle; NoSuchUser (404) when the account is gone; Internal.
  [[nodiscard]] std::expected<void, StoreError> set(const Account& account, const PageConfig& page);

 private:
  Database& db_;
};

}  // namespace kelvo::server
