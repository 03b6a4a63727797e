// The remote operations that are plain exchanges on the control stream: object metadata,
// listing, deletion, rename, folders, share links and the two JSON channels for the account
// (`self_rpc`) and for administration (`admin_rpc`).
//
//   auto keys = co_await list_all(client, "alice/");
//   auto st = co_await stat(client, "alice/a.txt");          // size, mtime, class
//   co_await rename(client, "alice/a.txt", "alice/b.txt");   // copy of the manifest, then delete
//
// Keys, prefixes and paths go to the server exactly as given. JSON requests are compact objects
// with members in ascending order of their names.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/client.h"
#include "core/content/durability.h"

namespace kelvo {

using ClientPtr = std::shared_ptr<KelvoClient>;

struct StatResult {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  DurabilityClass class_ = DurabilityClass::Cached;
  friend bool operator==(const StatResult&, const StatResult&) = default;
};

struct ListPage {
  std::vector<std::string> keys;
  std::optional<std::string> next;
};

struct LinkResult {
  std::string url;
  std::int64_t expires_at = 0;
};

asio::awaitable<ClientResult<StatResult>> stat(ClientPtr client, std::string key);
asio::awaitable<ClientResult<void>> delete_object(ClientPtr client, std::string key);

// stat_many stats every key of `keys` in one pipelined batch (KelvoClient::call_many) and returns
// the results in key order. It fails as stat would have failed for the first key, in key order,
// whose stat fails, with the same error.
asio::awaitable<ClientResult<std::vector<StatResult>>> stat_many(ClientPtr client, std::vector<std::string> keys);

// list fetches one page of the keys below `prefix`, at any depth.
asio::awaitable<ClientResult<ListPage>> list(ClientPtr client, std::string prefix, std::optional<std::string> cursor);

// ListLimits bound one listing, so that a server whose pages never end, or never stop growing,
// holds neither the client nor its memory. The defaults are far above any real listing: a hundred
// million keys at the reference server's 1,000 keys a page, about eight million keys of a hundred
// bytes.
struct ListLimits {
  // pages is the most pages one listing takes.
  std::size_t pages = 100'000;
  // bytes is the most that the keys gathered and the cursors received may hold, each counted with
  // the std::string that holds it.
  std::size_t bytes = std::size_t{1} << 30;
};

// list_all follows the cursors until the last page and returns every key in the order received;
// the first error discards what was gathered. A server that misleads the listing fails it with
// Protocol, before another page is asked for: `listing of "{prefix}" repeated a cursor` when a
// page carries a cursor already received (the listing would go round for ever), `... returned a
// key outside it` for a key that does not start with `prefix`, and `... went on past {n} pages`
// or `... past {n} bytes` when it would go beyond `limits`.
asio::awaitable<ClientResult<std::vector<std::string>>> list_all(ClientPtr client, std::string prefix,
                                                                 ListLimits limits = {});

// relative_key is what follows `prefix` in `key`, a key the server listed under `prefix`. A key
// that does not start with `prefix` is the server's fault: Protocol(`listing of "{prefix}"
// returned a key outside it`).
ClientResult<std::string_view> relative_key(std::string_view key, std::string_view prefix);

// rename copies the manifest of `from` under `to` and then deletes `from`. A server that no longer
// holds every chunk fails it before anything is committed or deleted. Not atomic: when the final
// delete fails, the object exists under both keys.
asio::awaitable<ClientResult<void>> rename(ClientPtr client, std::string from, std::string to);

// folder_marker_key is `path` with one trailing "/" ("" gives "/").
std::string folder_marker_key(std::string path);

// create_folder commits an empty folder marker whose mtime is now.
asio::awaitable<ClientResult<void>> create_folder(ClientPtr client, std::string path);

asio::awaitable<ClientResult<LinkResult>> make_link(ClientPtr client, std::string key, std::uint64_t ttl_secs);

// self_rpc and admin_rpc send `json` unchanged and return the reply's JSON text unchanged.
asio::awaitable<ClientResult<std::string>> self_rpc(ClientPtr client, std::string op, std::string json);
asio::awaitable<ClientResult<std::string>> admin_rpc(ClientPtr client, std::string op, std::string json);

// The JSON requests of the account and administration operations.
namespace requests {
std::string set_password(const std::string& password);
std::string set_photo(const std::string& photo_hash);
std::string bind_bucket(const std::string& folder, const std::string& name);
std::string unbind_bucket(const std::string& name);
std::string create_user(const std::string& name, const std::string& email, const std::string& password, bool admin);
std::string name_only(const std::string& name);
std::string set_admin(const std::string& name, bool admin);
std::string set_credentials(const std::string& name, const std::string& email, const std::string& password);
}  // namespace requests

// bucket_of reads the reply to "bind_bucket": the string member "bucket" of an object, or "" in
// every other case; text that is not JSON fails with the JSON reader's description.
std::expected<std::string, std::string> bucket_of(const std::string& reply);

}  // namespace kelvo
