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
#include <string_view>

#include "server/store/account.h"
#include "server/store/database.h"
#include "server/store/store_error.h"
#include "server/store/store_options.h"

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

// PageOwner is the account behind a handle, with its page.
struct PageOwner {
  std::string account;
  PageConfig page;
};

class Pages {
 public:
  Pages(Database& db, Clock clock) : db_(db), clock_(std::move(clock)) {}

  // get returns the account's page, or the empty configuration.
  [[nodiscard]] std::expected<PageConfig, StoreError> get(const Account& account);

  // set replaces the account's page. Errors: InvalidPage (400: a handle that is not a DNS label,
  // a title above 200 bytes or with a NUL byte, a scene outside 0-255); HandleTaken (409) when
  // another account uses the handle; NoSuchUser (404) when the account is gone; Internal.
  [[nodiscard]] std::expected<void, StoreError> set(const Account& account, const PageConfig& page);

  // resolve returns the account whose page has `handle`. Errors: NoSuchUser (404) when no page
  // has it (an empty handle never matches).
  [[nodiscard]] std::expected<PageOwner, StoreError> resolve(std::string_view handle);

  // reserve_received counts `bytes` more received today (UTC) by the account's page, unless that
  // would take the day above `daily_limit`: then QuotaExceeded (413) and nothing is counted.
  // release_received gives back what a failed transfer had reserved. Old days are dropped by
  // the collector (forget_received_before).
  [[nodiscard]] std::expected<void, StoreError> reserve_received(const std::string& account, std::uint64_t bytes,
                                                                 std::uint64_t daily_limit);
  [[nodiscard]] std::expected<void, StoreError> release_received(const std::string& account, std::uint64_t bytes);
  [[nodiscard]] std::expected<void, StoreError> forget_received_before(std::int64_t day);

  // day_of is the UTC day number of a time in seconds.
  static std::int64_t day_of(std::int64_t seconds) {
    return seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  }

 private:
  Database& db_;
  Clock clock_;
};

}  // namespace kelvo::server
