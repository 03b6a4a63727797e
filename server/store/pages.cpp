/*
 * Keeps each account's page settings and a count, per account and UTC day, of the bytes its page
 * receives. set checks its input in memory first. Then, in one write call, it confirms the
 * account, refuses a handle another account holds and upserts the row. get and resolve read that
 * row by account or by handle. The byte counts are page_received rows that reserve_received raises
 * within a daily limit, release_received lowers and forget_received_before trims.
 */
#include "server/store/pages.h"

#include "server/store/account_rows.h"
#include "server/store/naming.h"
#include "server/store/sql.h"
#include "server/store/store_try.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

template <class T>
using Result = std::expected<T, StoreError>;

}  // namespace

std::expected<PageConfig, StoreError> Pages::get(const Account& account) {
  return db_.read([&](SqlConnection& db) -> Result<PageConfig> {
    // A NULL handle (none chosen) reads as the empty one.
    auto page = one<PageConfig, std::string, std::string, std::int64_t>(
        db, "SELECT handle, title, scene FROM pages WHERE account = ?1", account.name);
    if (!page) return std::unexpected(page.error());
    // A missing row yields the empty configuration, so an account that never saved a page gets no
    // error.
    return std::move(*page).value_or(PageConfig{});
  });
}

std::expected<void, StoreError> Pages::set(const Account& account, const PageConfig& page) {
  if (!page.handle.empty() && !is_page_handle(page.handle))
    return std::unexpected(StoreError{Kind::InvalidPage, "handle must be 1-63 lower-case letters, digits or '-'"});
  if (page.title.size() > MAX_PAGE_TITLE_BYTES || page.title.find('\0') != std::string::npos)
    return std::unexpected(StoreError{Kind::InvalidPage, "title longer than 200 bytes"});
  if (page.scene < 0 || page.scene > MAX_PAGE_SCENE)
    return std::unexpected(StoreError{Kind::InvalidPage, "scene outside 0-255"});
  std::optional<std::string> handle;
  // An empty handle is passed as no value rather than as an empty string, which matches get
  // reading a NULL handle as the empty one.
  if (!page.handle.empty()) handle = page.handle;

  return db_.write([&](SqlConnection& db) -> Result<void> {
    STORE_TRY(require_account(db, account.name));
    if (handle) {
      // Rows of this account are excluded, so saving again with its own handle is not refused.
      auto taken = exists(db, "SELECT 1 FROM pages WHERE handle = ?1 AND account <> ?2", *handle, account.name);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(StoreError{Kind::HandleTaken, *handle});
    }
    return run(
        db,
        "INSERT INTO pages (account, handle, title, scene) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (account) DO UPDATE SET handle = excluded.handle, title = excluded.title, scene = excluded.scene",
        account.name, handle, page.title, page.scene);
  });
}

std::expected<PageOwner, StoreError> Pages::resolve(std::string_view handle) {
  // Anything that is not a valid handle, the empty string included, is refused before the database
  // is read.
  if (!is_page_handle(handle)) return std::unexpected(StoreError{Kind::NoSuchUser, ""});
  return db_.read([&](SqlConnection& db) -> Result<PageOwner> {
    auto row = one<std::tuple<std::string, std::string, std::int64_t>>(
        db, "SELECT account, title, scene FROM pages WHERE handle = ?1", handle);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError{Kind::NoSuchUser, ""});
    auto& [account, title, scene] = **row;
    return PageOwner{std::move(account), PageConfig{std::string(handle), std::move(title), scene}};
  });
}

std::expected<void, StoreError> Pages::reserve_received(const std::string& account, std::uint64_t bytes,
                                                        std::uint64_t daily_limit) {
  const std::int64_t day = day_of(clock_());
  return db_.write([&](SqlConnection& db) -> Result<void> {
    auto so_far =
        one<std::uint64_t>(db, "SELECT bytes FROM page_received WHERE account = ?1 AND day = ?2", account, day);
    if (!so_far) return std::unexpected(so_far.error());
    // The test is written so that nothing can wrap: with a limit of 100 and 70 used, 40 more is
    // refused (70 > 60), while 30 passes (70 > 70 is false) and brings the day to exactly 100.
    const std::uint64_t used = so_far->value_or(0);
    if (bytes > daily_limit || used > daily_limit - bytes)
      return std::unexpected(StoreError{Kind::QuotaExceeded, "daily transfer page limit"});
    return run(db,
               "INSERT INTO page_received (account, day, bytes) VALUES (?1, ?2, ?3) "
               "ON CONFLICT (account, day) DO UPDATE SET bytes = page_received.bytes + excluded.bytes",
               account, day, bytes);
  });
}

std::expected<void, StoreError> Pages::release_received(const std::string& account, std::uint64_t bytes) {
  // The day is read from the clock at release time, so the bytes come off that day's row. With no
  // row nothing changes, and the CASE keeps the count from going below zero.
  const std::int64_t day = day_of(clock_());
  return db_.write([&](SqlConnection& db) -> Result<void> {
    return run(db,
               "UPDATE page_received SET bytes = CASE WHEN bytes > ?3 THEN bytes - ?3 ELSE 0 END "
               "WHERE account = ?1 AND day = ?2",
               account, day, bytes);
  });
}

std::expected<void, StoreError> Pages::forget_received_before(std::int64_t day) {
  // Rows of `day` itself and of later days are kept.
  return db_.write(
      [&](SqlConnection& db) -> Result<void> { return run(db, "DELETE FROM page_received WHERE day < ?1", day); });
}

}  // namespace kelvo::server
