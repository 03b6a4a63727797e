// Account records: what the server keeps for an account besides its files (the trash, the earlier
// versions of a file, the live share links), as the account operations "trash", "versions" and
// "links" report them, and the requests that act on them.
//
// The replies are JSON written by the server; read_* checks every member's type and range and
// refuses a reply of any other shape with a description of what is wrong, so a server that
// answers nonsense cannot make its caller misread it. write_* gives the records back as JSON of
// the same shape (the command line's --json).
//
//   auto entries = read_trash(reply);            // [{"id": 3, "key": "ada/a.txt", ...}]
//   if (!entries) return fail(entries.error());
//   std::string request = requests::restore_trash({3});
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// TrashEntry is one deleted file; times are seconds since 1970-01-01 UTC.
struct TrashEntry {
  std::int64_t id = 0;
  std::string key;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t deleted_at = 0;
  std::int64_t purge_at = 0;  // when the server purges it at the latest

  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

// RestoredEntry says which key an entry went back to (its own, or one beside it).
struct RestoredEntry {
  std::int64_t id = 0;
  std::string key;

  friend bool operator==(const RestoredEntry&, const RestoredEntry&) = default;
};

// ObjectVersion is one earlier content of a file.
struct ObjectVersion {
  std::int64_t id = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t replaced_at = 0;
  std::int64_t purge_at = 0;

  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};

// LinkInfo is one live share link, named by `ref`.
struct LinkInfo {
  std::string ref;
  std::string key;
  std::optional<std::string> url;          // its address, for its owner to copy; none when not kept
  std::optional<std::int64_t> created_at;  // none when the server did not record it
  std::int64_t expires_at = 0;
  std::uint64_t downloads = 0;

  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

// The readers fail with a text naming what is wrong ("trash reply: element 3: \"size\" must be
// a non-negative integer"); a reply that is not JSON fails with the JSON reader's description.
std::expected<std::vector<TrashEntry>, std::string> read_trash(const std::string& reply);
std::expected<std::vector<RestoredEntry>, std::string> read_restored(const std::string& reply);
std::expected<std::uint64_t, std::string> read_purged(const std::string& reply);
std::expected<std::vector<ObjectVersion>, std::string> read_versions(const std::string& reply);
std::expected<std::vector<LinkInfo>, std::string> read_links(const std::string& reply);

std::string write_trash(const std::vector<TrashEntry>& entries);
std::string write_restored(const std::vector<RestoredEntry>& entries);
std::string write_versions(const std::vector<ObjectVersion>& versions);
std::string write_links(const std::vector<LinkInfo>& links);

namespace requests {
std::string trash_page(std::optional<std::int64_t> before);
std::string restore_trash(const std::vector<std::int64_t>& ids);
std::string purge_trash(const std::vector<std::int64_t>& ids);
std::string empty_trash();
std::string versions(const std::string& key);
std::string restore_version(const std::string& key, std::int64_t id);
std::string revoke_link(const std::string& ref);
}  // namespace requests

}  // namespace kelvo
