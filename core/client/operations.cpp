/*
 * Implements the client's object operations, each as one or more request-reply exchanges on
 * KelvoClient. expect_reply turns any reply of an unexpected kind into a protocol error. A rename
 * is built from three steps: fetch the manifest, commit it under the new key without sending
 * chunks, then delete the old key. Listings are paged, and ListingCheck bounds them by pages,
 * bytes and repeated cursors. The requests namespace builds the JSON bodies for the self and admin
 * RPCs.
 */
#include "core/client/operations.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string_view>
#include <unordered_set>

namespace kelvo {
namespace {

// expect_reply runs one exchange and insists on a reply of kind R.
template <typename R>
asio::awaitable<ClientResult<R>> expect_reply(const ClientPtr& client, Message request) {
  // A transport or server failure from call passes through unchanged; only a successful reply is
  // checked for its kind.
  auto reply = co_await client->call(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* r = std::get_if<R>(&*reply)) co_return std::move(*r);
  co_return std::unexpected(ClientError::unexpected(*reply));
}

// A clock set before the epoch yields 0 rather than a negative time.
std::int64_t now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// commit_without_chunks announces `manifest` and commits it at class Cached without sending any
// chunk. With `must_hold_all`, a server that lacks any of its chunks fails it before the commit.
asio::awaitable<ClientResult<void>> commit_without_chunks(const ClientPtr& client, Manifest manifest,
                                                          bool must_hold_all) {
  // The key is copied out before the manifest is moved into the offer, because the commit names it
  // again.
  std::string key = manifest.key;
  Message offer = msg::PutManifest{std::move(manifest)};
  auto want = co_await expect_reply<msg::Want>(client, std::move(offer));
  if (!want) co_return std::unexpected(std::move(want.error()));
  // A non-empty Want lists chunks the server lacks. A rename sends none, so it must stop here
  // rather than commit.
  if (must_hold_all && !want->hashes.empty())
    co_return std::unexpected(ClientError::protocol("server lost chunks mid-rename (I4 would refuse the commit)"));
  Message commit = msg::CommitManifest{std::move(key), DurabilityClass::Cached};
  auto ack = co_await expect_reply<msg::Ack>(client, std::move(commit));
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return ClientResult<void>{};
}

StatResult stat_result_of(const msg::StatOk& ok) { return StatResult{ok.size, ok.mtime, ok.class_}; }

// misled is the failure of a listing the server led astray; `how` says what it did.
ClientError misled(std::string_view prefix, std::string_view how) {
  return ClientError::protocol("listing of \"" + std::string(prefix) + "\" " + std::string(how));
}

// ListingCheck takes the pages of one listing as they come and refuses one that shows the
// server leading the listing astray.
class ListingCheck {
 public:
  // prefix_ is a view: the prefix's owner must outlive this check, as list_all's parameter does.
  ListingCheck(std::string_view prefix, ListLimits limits) : prefix_(prefix), limits_(limits) {}

  // Each key is checked to lie under the prefix and is counted as sizeof(std::string) plus its
  // length. Cursors are counted the same way, since they are kept in the set.
  ClientResult<void> take(const ListPage& page) {
    for (const std::string& key : page.keys) {
      if (auto below = relative_key(key, prefix_); !below) return std::unexpected(std::move(below.error()));
      bytes_ += held_bytes(key);
    }
    ++pages_;
    if (page.next) {
      // The page limit is checked only when another page is announced. With pages = 3, a third
      // page carrying a next cursor fails, so at most 3 pages are ever taken.
      if (pages_ >= limits_.pages) return std::unexpected(misled(prefix_, past(limits_.pages, "pages")));
      // Remembering every cursor also catches a listing that goes round through several.
      if (!cursors_.insert(*page.next).second) return std::unexpected(misled(prefix_, "repeated a cursor"));
      bytes_ += held_bytes(*page.next);
    }
    // The byte total covers every page so far, not just this one, so a listing of many small pages
    // is still bounded.
    if (bytes_ > limits_.bytes) return std::unexpected(misled(prefix_, past(limits_.bytes, "bytes")));
    return {};
  }

 private:
  // An estimate of the memory one held string costs: its object plus its characters, with no
  // allocator overhead.
  static std::size_t held_bytes(const std::string& s) { return sizeof(std::string) + s.size(); }
  static std::string past(std::size_t limit, const char* unit) {
    return "went on past " + std::to_string(limit) + " " + unit;
  }

  std::string_view prefix_;
  ListLimits limits_;
  std::size_t pages_ = 0;
  std::size_t bytes_ = 0;
  std::unordered_set<std::string> cursors_;
};

}  // namespace

asio::awaitable<ClientResult<StatResult>> stat(ClientPtr client, std::string key) {
  Message request = msg::Stat{std::move(key)};
  auto ok = co_await expect_reply<msg::StatOk>(client, std::move(request));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return stat_result_of(*ok);
}

asio::awaitable<ClientResult<std::vector<StatResult>>> stat_many(ClientPtr client, std::vector<std::string> keys) {
  std::vector<StatResult> results;
  results.reserve(keys.size());
  // Named, not built inside the co_await's full-expression (the g++ 12 fault).
  KelvoClient::RequestAt request = [&keys](std::size_t i) -> Message { return msg::Stat{keys[i]}; };
  // The index is ignored: results are appended in the order take is called, and any reply other
  // than StatOk fails the whole batch.
  KelvoClient::TakeReply take = [&results](std::size_t, Message reply) -> ClientResult<void> {
    auto* ok = std::get_if<msg::StatOk>(&reply);
    if (!ok) return std::unexpected(ClientError::unexpected(reply));
    results.push_back(stat_result_of(*ok));
    return {};
  };
  auto done = co_await client->call_many(keys.size(), request, take);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return results;
}

asio::awaitable<ClientResult<void>> delete_object(ClientPtr client, std::string key) {
  Message request = msg::DeleteManifest{std::move(key)};
  auto ack = co_await expect_reply<msg::Ack>(client, std::move(request));
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<ListPage>> list(ClientPtr client, std::string prefix, std::optional<std::string> cursor) {
  Message request = msg::List{std::move(prefix), std::move(cursor)};
  auto ok = co_await expect_reply<msg::ListOk>(client, std::move(request));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return ListPage{std::move(ok->keys), std::move(ok->cursor)};
}

// For example, key "a/docs/x" under prefix "a/docs/" gives "x". The view points into key, so it is
// valid only while key's storage lives.
ClientResult<std::string_view> relative_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::unexpected(misled(prefix, "returned a key outside it"));
  return key.substr(prefix.size());
}

asio::awaitable<ClientResult<std::vector<std::string>>> list_all(ClientPtr client, std::string prefix,
                                                                 ListLimits limits) {
  ListingCheck check(prefix, limits);
  std::vector<std::string> keys;
  std::optional<std::string> cursor;
  // The first request goes without a cursor, and each later one uses the cursor of the page
  // before; a page without next ends the loop.
  do {
    auto page = co_await list(client, prefix, std::move(cursor));
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (auto taken = check.take(*page); !taken) co_return std::unexpected(std::move(taken.error()));
    // Keys are moved in only after the page has passed the check, so a refused page adds nothing.
    keys.insert(keys.end(), std::make_move_iterator(page->keys.begin()), std::make_move_iterator(page->keys.end()));
    cursor = std::move(page->next);
  } while (cursor);
  co_return keys;
}

// The copy is committed before the source is deleted. If the delete then fails, the object exists
// under both keys, and that error is returned.
asio::awaitable<ClientResult<void>> rename(ClientPtr client, std::string from, std::string to) {
  Message request = msg::GetManifest{from};
  auto source = co_await expect_reply<msg::ManifestOk>(client, std::move(request));
  if (!source) co_return std::unexpected(std::move(source.error()));
  Manifest copy = std::move(source->manifest);
  copy.key = std::move(to);
  if (auto committed = co_await commit_without_chunks(client, std::move(copy), true); !committed)
    co_return std::unexpected(std::move(committed.error()));
  co_return co_await delete_object(client, std::move(from));
}

// "a/docs" becomes "a/docs/", while "a/docs/" stays as it is.
std::string folder_marker_key(std::string path) {
  if (!path.ends_with('/')) path.push_back('/');
  return path;
}

asio::awaitable<ClientResult<void>> create_folder(ClientPtr client, std::string path) {
  // The marker is an empty object stamped with the current time. No chunk is required to be held,
  // since an empty manifest should need none.
  Manifest marker = manifest_from_bytes(folder_marker_key(std::move(path)), now_seconds(), {});
  co_return co_await commit_without_chunks(client, std::move(marker), false);
}

asio::awaitable<ClientResult<LinkResult>> make_link(ClientPtr client, std::string key, std::uint64_t ttl_secs) {
  Message request = msg::MakeLink{std::move(key), ttl_secs};
  auto ok = co_await expect_reply<msg::LinkOk>(client, std::move(request));
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return LinkResult{std::move(ok->url), ok->expires_at};
}

asio::awaitable<ClientResult<std::string>> self_rpc(ClientPtr client, std::string op, std::string json) {
  Message request = msg::SelfRpc{std::move(op), std::move(json)};
  auto reply = co_await expect_reply<msg::SelfReply>(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->json);
}

asio::awaitable<ClientResult<std::string>> admin_rpc(ClientPtr client, std::string op, std::string json) {
  Message request = msg::AdminRpc{std::move(op), std::move(json)};
  auto reply = co_await expect_reply<msg::AdminReply>(client, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->json);
}

namespace requests {

// nlohmann::json's default object keeps its members sorted by name and dump() writes it compact:
// exactly the form the server expects.
std::string set_password(const std::string& password) { return nlohmann::json{{"password", password}}.dump(); }
std::string set_photo(const std::string& photo_hash) { return nlohmann::json{{"photo_hash", photo_hash}}.dump(); }

// An empty name is left out of the object rather than sent as "".
std::string bind_bucket(const std::string& folder, const std::string& name) {
  nlohmann::json j{{"folder", folder}};
  if (!name.empty()) j["name"] = name;
  return j.dump();
}

std::string unbind_bucket(const std::string& name) { return name_only(name); }

// The initializer is written in name order, which matches how nlohmann::json's default object
// orders its members anyway.
std::string create_user(const std::string& name, const std::string& email, const std::string& password, bool admin) {
  return nlohmann::json{{"admin", admin}, {"email", email}, {"name", name}, {"password", password}}.dump();
}

std::string name_only(const std::string& name) { return nlohmann::json{{"name", name}}.dump(); }

std::string set_admin(const std::string& name, bool admin) {
  return nlohmann::json{{"admin", admin}, {"name", name}}.dump();
}

// An empty email or password is omitted, so only the fields given are sent.
std::string set_credentials(const std::string& name, const std::string& email, const std::string& password) {
  nlohmann::json j{{"name", name}};
  if (!email.empty()) j["email"] = email;
  if (!password.empty()) j["password"] = password;
  return j.dump();
}

}  // namespace requests

// Parsing without exceptions first lets valid input skip the try block. Only a failed parse is
// repeated, to obtain the library's error text.
std::expected<std::string, std::string> bucket_of(const std::string& reply) {
  auto parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    // Parse again for the reader's own description of what is wrong.
    try {
      auto parsed_again = nlohmann::json::parse(reply);
      (void)parsed_again;
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(std::string("invalid JSON"));
  }
  if (parsed.is_object()) {
    auto it = parsed.find("bucket");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  // A reply that is not an object, or has no "bucket" string, yields an empty string rather than
  // an error.
  return std::string();
}

}  // namespace kelvo
