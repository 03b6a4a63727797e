#include "server/store/pages.h"

#include "server/store/naming.h"

namespace kelvo::server {
namespace {

using Kind = StoreError::Kind;

template <class T>
using Result = std::expected<T, StoreError>;

}  // namespace

std::expected<PageConfig, StoreError> Pages::get(const Account& account) {
  return db_.read([&](SqliteDb& c) -> Result<PageConfig> {
    auto q = c.query("SELECT handle, title, scene FROM pages WHERE account = ?1");
    if (!q) return std::unexpected(q.error());
    q->bind(1, account.name);
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return PageConfig{};
    return PageConfig{q->text(0), q->text(1), q->int64(2)};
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
  if (!page.handle.empty()) handle = page.handle;

  return db_.write([&](SqliteDb& c) -> Result<void> {
    {
      auto live = c.query("SELECT 1 FROM accounts WHERE name = ?1");
      if (!live) return std::unexpected(live.error());
      live->bind(1, account.name);
      auto row = live->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(StoreError{Kind::NoSuchUser, account.name});
    }
    if (handle) {
      auto q = c.query("SELECT 1 FROM pages WHERE handle = ?1 AND account <> ?2");
      if (!q) return std::unexpected(q.error());
      q->bind(1, *handle).bind(2, account.name);
      auto taken = q->next();
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(StoreError{Kind::HandleTaken, *handle});
    }
    auto q = c.query(
        "INSERT INTO pages (account, handle, title, scene) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (account) DO UPDATE SET handle = excluded.handle, title = excluded.title, scene = excluded.scene");
    if (!q) return std::unexpected(q.error());
    q->bind(1, account.name).bind(2, handle).bind(3, page.title).bind(4, page.scene);
    return q->run();
  });
}

}  // namespace kelvo::server
