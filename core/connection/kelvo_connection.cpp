/*
 * Implements KelvoConnection by forwarding each method to a client operation from core/client.
 * Errors are converted from ClientResult to KelvoError through lift, and account replies are
 * checked with the account records' readers through read_reply. Opening a connection resolves the
 * server name on the blocking pool, makes a transport endpoint, and passes the address, TLS name
 * and authentication bytes to KelvoClient::connect. File transfers wait for one of the
 * MAX_TRANSFERS turns in transfers_, and chunk transfers for a slot from the client. Each transfer
 * and chunk method first takes shared_from_this, so the connection outlives the suspended call.
 */
#include "core/connection/kelvo_connection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "core/client/folders.h"
#include "core/client/operations.h"
#include "core/connection/drop_reply.h"
#include "core/net/client_endpoint.h"
#include "core/net/runtime.h"

namespace kelvo {
namespace {

// lift runs a client operation and converts its error.
template <typename T>
asio::awaitable<KelvoResult<T>> lift(asio::awaitable<ClientResult<T>> operation) {
  auto result = co_await std::move(operation);
  if (!result) co_return std::unexpected(KelvoError::from(result.error()));
  // The void case needs its own branch, because a ClientResult<void> has no value to move out.
  if constexpr (std::is_void_v<T>) {
    co_return KelvoResult<void>{};
  } else {
    co_return std::move(*result);
  }
}

using Resolved = std::expected<asio::ip::udp::endpoint, KelvoError>;

// resolve asks the system resolver for `server` and takes the first address. It blocks.
Resolved resolve(const std::string& server) {
  // Parsing fails only for a text with no ":" or with nothing after the last one, such as "host"
  // or "host:".
  auto parsed = parse_server(server);
  if (!parsed) return std::unexpected(KelvoError::connect("resolving " + server + ": invalid socket address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_DGRAM asks only for UDP addresses, which the QUIC endpoint needs; AF_UNSPEC lets the
  // first result be IPv4 or IPv6.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(parsed->host.c_str(), parsed->port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(KelvoError::connect("resolving " + server + ": " + ::gai_strerror(rc)));
  // From here on, owner frees the address list on every return path.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  if (found == nullptr) return std::unexpected(KelvoError::connect("no address for " + server));
  asio::ip::udp::endpoint address;
  // The raw sockaddr is copied into the endpoint's storage, and resize then records its length so
  // the endpoint matches what the resolver returned.
  std::memcpy(address.data(), found->ai_addr, found->ai_addrlen);
  address.resize(found->ai_addrlen);
  return address;
}

// The storage class becomes its display text, so callers see a string rather than the client's
// enum.
ObjectStat object_stat_of(const StatResult& st) {
  return ObjectStat{st.size, st.mtime, std::string(display_name(st.class_))};
}

}  // namespace

std::optional<ServerAddress> parse_server(const std::string& server) {
  // Splitting at the last colon keeps an IPv6 literal's colons in the host: "[::1]:7443" gives
  // host "[::1]" and port "7443", and the next step strips the host to "::1".
  const auto colon = server.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  ServerAddress a;
  a.host = server.substr(0, colon);
  a.port = server.substr(colon + 1);
  // Brackets are stripped only when both are present; "[::1" stays as it is.
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  a.tls_name = a.host;
  // Only an empty port is refused here; ":7443" passes with an empty host.
  if (a.port.empty()) return std::nullopt;
  return a;
}

ProgressSink progress_of(std::shared_ptr<TransferProgress> progress) {
  // A null progress gives an empty sink, so transfers report nothing.
  if (!progress) return {};
  return
      [progress = std::move(progress)](std::uint64_t done, std::uint64_t total) { progress->on_progress(done, total); };
}

// transfers_ starts with MAX_TRANSFERS permits on the io executor; each get_file or put_file holds
// one permit for its whole run.
KelvoConnection::KelvoConnection(std::shared_ptr<KelvoClient> client)
    : client_(std::move(client)), transfers_(net::io_executor(), MAX_TRANSFERS) {}

asio::awaitable<KelvoResult<KelvoConnection::Ptr>> KelvoConnection::open(std::string server,
                                                                         std::vector<std::uint8_t> auth,
                                                                         ConnectOptions options) {
  // The lambda keeps its own copy of server because resolve blocks and runs on the blocking pool,
  // off the io threads.
  auto lookup = [server] { return resolve(server); };
  auto address = co_await net::run_blocking(lookup);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto endpoint = net::client_endpoint(options.transport);
  if (!endpoint) co_return std::unexpected(KelvoError::other(to_string(endpoint.error())));
  // resolve has already refused a server text that does not parse, so this parse_server result is
  // always set.
  auto client = co_await KelvoClient::connect(**endpoint, *address, parse_server(server)->tls_name, std::move(auth));
  if (!client) co_return std::unexpected(KelvoError::from(client.error()));
  co_return std::make_shared<KelvoConnection>(std::move(*client));
}

asio::awaitable<KelvoResult<KelvoConnection::Ptr>> KelvoConnection::connect(std::string server, std::string token,
                                                                            ConnectOptions options) {
  // The token's characters are passed unchanged as the authentication bytes.
  co_return co_await open(std::move(server), std::vector<std::uint8_t>(token.begin(), token.end()), std::move(options));
}

asio::awaitable<KelvoResult<KelvoConnection::Ptr>> KelvoConnection::login(std::string server, std::string email,
                                                                          std::string password,
                                                                          ConnectOptions options) {
  co_return co_await open(std::move(server), login_auth(email, password), std::move(options));
}

asio::awaitable<KelvoResult<KelvoConnection::Ptr>> KelvoConnection::recover(std::string server, std::string email,
                                                                            std::string photo_hash,
                                                                            ConnectOptions options) {
  co_return co_await open(std::move(server), photo_auth(email, photo_hash), std::move(options));
}

asio::awaitable<KelvoResult<std::vector<std::string>>> KelvoConnection::list(std::string prefix) {
  co_return co_await lift(list_all(client_, std::move(prefix)));
}

asio::awaitable<KelvoResult<ObjectStat>> KelvoConnection::stat(std::string key) {
  // The result is converted by hand instead of through lift, because StatResult must become an
  // ObjectStat.
  auto st = co_await kelvo::stat(client_, std::move(key));
  if (!st) co_return std::unexpected(KelvoError::from(st.error()));
  co_return object_stat_of(*st);
}

asio::awaitable<KelvoResult<std::vector<ObjectStat>>> KelvoConnection::stat_many(std::vector<std::string> keys) {
  auto stats = co_await kelvo::stat_many(client_, std::move(keys));
  if (!stats) co_return std::unexpected(KelvoError::from(stats.error()));
  std::vector<ObjectStat> converted;
  converted.reserve(stats->size());
  for (const StatResult& st : *stats) converted.push_back(object_stat_of(st));
  co_return converted;
}

asio::awaitable<KelvoResult<Manifest>> KelvoConnection::manifest(std::string key) {
  co_return co_await lift(get_manifest(client_, std::move(key)));
}

asio::awaitable<KelvoResult<void>> KelvoConnection::fetch_chunk(ChunkRef chunk, ChunkSink sink) {
  // self keeps the connection alive, together with chunk_buffers_, while the fetch is suspended.
  auto self = shared_from_this();
  // The slot is held until this call returns, which bounds how many chunk streams run at once. An
  // empty slot means the wait was cancelled.
  auto slot = co_await client_->chunk_slot();
  if (!slot) co_return std::unexpected(KelvoError::other("transfer cancelled"));
  // The sink is moved into a shared const pointer so that the fetch can hand it on without copying
  // the callable.
  auto shared_sink = std::make_shared<const ChunkSink>(std::move(sink));
  co_return co_await lift(kelvo::fetch_chunk(client_, chunk, chunk_buffers_, std::move(shared_sink)));
}

asio::awaitable<KelvoResult<void>> KelvoConnection::put_chunk(ChunkHash hash, SharedChunk bytes) {
  auto self = shared_from_this();
  auto slot = co_await client_->chunk_slot();
  if (!slot) co_return std::unexpected(KelvoError::other("transfer cancelled"));
  co_return co_await lift(kelvo::put_chunk(client_, hash, std::move(bytes)));
}

bool is_not_found(const KelvoError& error) {
  // Only the message prefix is compared: "server error 404: no such key" counts, but a 404 of any
  // other Kind does not.
  return error.kind == KelvoError::Kind::Server && error.message.starts_with("server error 404:");
}

asio::awaitable<KelvoResult<std::uint64_t>> KelvoConnection::get_file(std::string key, std::string dest,
                                                                      std::shared_ptr<TransferProgress> progress) {
  auto self = shared_from_this();
  // The turn is released when this coroutine returns, and the next waiting transfer starts then.
  auto turn = co_await transfers_.acquire();
  if (!turn) co_return std::unexpected(KelvoError::other("transfer cancelled"));
  co_return co_await lift(kelvo::get_file(client_, std::move(key), std::move(dest), progress_of(std::move(progress))));
}

asio::awaitable<KelvoResult<PutSummary>> KelvoConnection::put_file(std::string path, std::string key,
                                                                   std::shared_ptr<TransferProgress> progress) {
  auto self = shared_from_this();
  auto turn = co_await transfers_.acquire();
  if (!turn) co_return std::unexpected(KelvoError::other("transfer cancelled"));
  auto s = co_await kelvo::put_file(client_, std::move(path), std::move(key), progress_of(std::move(progress)));
  if (!s) co_return std::unexpected(KelvoError::from(s.error()));
  // Byte and chunk counts are copied as they are; the storage class becomes its display text, as
  // in stat.
  co_return PutSummary{s->bytes_total, s->bytes_sent, s->chunks_total, s->chunks_sent,
                       std::string(display_name(s->class_))};
}

asio::awaitable<KelvoResult<void>> KelvoConnection::delete_object(std::string key) {
  co_return co_await lift(kelvo::delete_object(client_, std::move(key)));
}

asio::awaitable<KelvoResult<void>> KelvoConnection::rename(std::string from, std::string to) {
  co_return co_await lift(kelvo::rename(client_, std::move(from), std::move(to)));
}

asio::awaitable<KelvoResult<void>> KelvoConnection::create_folder(std::string path) {
  co_return co_await lift(kelvo::create_folder(client_, std::move(path)));
}

asio::awaitable<KelvoResult<std::size_t>> KelvoConnection::rename_folder(std::string from, std::string to) {
  co_return co_await lift(kelvo::rename_folder(client_, std::move(from), std::move(to)));
}

asio::awaitable<KelvoResult<std::size_t>> KelvoConnection::delete_folder(std::string prefix) {
  co_return co_await lift(kelvo::delete_folder(client_, std::move(prefix)));
}

asio::awaitable<KelvoResult<ShareLink>> KelvoConnection::make_link(std::string key, std::uint64_t ttl_secs) {
  auto link = co_await kelvo::make_link(client_, std::move(key), ttl_secs);
  if (!link) co_return std::unexpected(KelvoError::from(link.error()));
  // Only the url and the expiry are kept from the client's link.
  co_return ShareLink{std::move(link->url), link->expires_at};
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::self_rpc(std::string op, std::string json) {
  co_return co_await lift(kelvo::self_rpc(client_, std::move(op), std::move(json)));
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::bind_bucket(std::string folder, std::string name) {
  // This calls the member self_rpc, whose error is already a KelvoError, so it passes through
  // unchanged. Only bucket_of's text becomes Other.
  auto reply = co_await self_rpc("bind_bucket", requests::bind_bucket(folder, name));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto bucket = bucket_of(*reply);
  if (!bucket) co_return std::unexpected(KelvoError::other(std::move(bucket.error())));
  co_return std::move(*bucket);
}

asio::awaitable<KelvoResult<void>> KelvoConnection::unbind_bucket(std::string name) {
  // The client's self_rpc is called directly so that drop_reply works on a ClientResult; lift
  // converts the error afterwards.
  co_return co_await lift(drop_reply(kelvo::self_rpc(client_, "unbind_bucket", requests::unbind_bucket(name))));
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::list_bindings() {
  // "{}" is the request body for operations that take no arguments.
  co_return co_await self_rpc("bindings", "{}");
}

asio::awaitable<KelvoResult<void>> KelvoConnection::set_password(std::string password) {
  co_return co_await lift(drop_reply(kelvo::self_rpc(client_, "set_password", requests::set_password(password))));
}

asio::awaitable<KelvoResult<void>> KelvoConnection::set_recovery_photo(std::string photo_hash) {
  co_return co_await lift(drop_reply(kelvo::self_rpc(client_, "set_photo", requests::set_photo(photo_hash))));
}

namespace {

// read_reply checks a reply with one of the account records' readers.
template <typename T>
KelvoResult<T> read_reply(KelvoResult<std::string> reply, std::expected<T, std::string> (*read)(const std::string&)) {
  // Transport and server errors pass through unchanged; only a reader's complaint is wrapped as
  // Other.
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto value = read(*reply);
  if (!value) return std::unexpected(KelvoError::other(std::move(value.error())));
  return std::move(*value);
}

// MAX_TRASH_PAGES bounds a trash listing (a thousand entries a page).
constexpr std::size_t MAX_TRASH_PAGES = 10'000;

}  // namespace

asio::awaitable<KelvoResult<std::vector<TrashEntry>>> KelvoConnection::list_trash() {
  std::vector<TrashEntry> all;
  // before is the paging cursor: the last, and so the smallest, id seen so far. The first request
  // sends none.
  std::optional<std::int64_t> before;
  for (std::size_t page = 0; page < MAX_TRASH_PAGES; ++page) {
    auto reply = co_await self_rpc("trash", requests::trash_page(before));
    auto entries = read_reply(std::move(reply), &read_trash);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    // An empty page ends the listing. A trash with nothing in it returns an empty vector after one
    // request.
    if (entries->empty()) co_return all;
    for (const TrashEntry& e : *entries) {
      // Ids must fall strictly across the whole listing, within a page and across pages. After a
      // page of 9, 7, 4, the next page must start below 4, and a 4 or a 5 fails. This also stops a
      // server from repeating a page forever.
      if (before && e.id >= *before)
        co_return std::unexpected(KelvoError::other("protocol violation: trash listing does not move on"));
      before = e.id;
    }
    // A page is appended only after every one of its ids has passed the check.
    all.insert(all.end(), entries->begin(), entries->end());
  }
  // This is reached only after MAX_TRASH_PAGES pages that were not empty and all kept moving.
  co_return std::unexpected(KelvoError::other("protocol violation: trash listing does not end"));
}

asio::awaitable<KelvoResult<std::vector<RestoredEntry>>> KelvoConnection::restore_trash(std::vector<std::int64_t> ids) {
  auto reply = co_await self_rpc("restore_trash", requests::restore_trash(ids));
  co_return read_reply(std::move(reply), &read_restored);
}

asio::awaitable<KelvoResult<std::uint64_t>> KelvoConnection::purge_trash(std::vector<std::int64_t> ids) {
  auto reply = co_await self_rpc("purge_trash", requests::purge_trash(ids));
  co_return read_reply(std::move(reply), &read_purged);
}

asio::awaitable<KelvoResult<std::uint64_t>> KelvoConnection::empty_trash() {
  // Emptying the trash uses the same "purge_trash" operation, with the body from
  // requests::empty_trash instead of a list of ids.
  auto reply = co_await self_rpc("purge_trash", requests::empty_trash());
  co_return read_reply(std::move(reply), &read_purged);
}

asio::awaitable<KelvoResult<std::vector<ObjectVersion>>> KelvoConnection::list_versions(std::string key) {
  auto reply = co_await self_rpc("versions", requests::versions(key));
  co_return read_reply(std::move(reply), &read_versions);
}

asio::awaitable<KelvoResult<void>> KelvoConnection::restore_version(std::string key, std::int64_t id) {
  // The server's reply carries no result, so drop_reply keeps only its error.
  co_return co_await lift(drop_reply(kelvo::self_rpc(client_, "restore_version", requests::restore_version(key, id))));
}

asio::awaitable<KelvoResult<std::vector<LinkInfo>>> KelvoConnection::list_links() {
  auto reply = co_await self_rpc("links", "{}");
  co_return read_reply(std::move(reply), &read_links);
}

asio::awaitable<KelvoResult<void>> KelvoConnection::revoke_link(std::string ref) {
  co_return co_await lift(drop_reply(kelvo::self_rpc(client_, "revoke_link", requests::revoke_link(ref))));
}

asio::awaitable<KelvoResult<void>> KelvoConnection::sign_out() {
  // After this succeeds, the connection's next request is refused, as the header describes.
  co_return co_await lift(drop_reply(kelvo::self_rpc(client_, "sign_out", "{}")));
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::admin_list_users() {
  // Administration requests go through admin_rpc rather than self_rpc, and their reply text is
  // returned unread.
  co_return co_await lift(admin_rpc(client_, "list", "{}"));
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::admin_create_user(std::string name, std::string email,
                                                                             std::string password, bool admin) {
  co_return co_await lift(admin_rpc(client_, "create", requests::create_user(name, email, password, admin)));
}

asio::awaitable<KelvoResult<void>> KelvoConnection::admin_delete_user(std::string name) {
  // Of the administration requests, only delete drops the reply; the others return the server's
  // JSON.
  co_return co_await lift(drop_reply(admin_rpc(client_, "delete", requests::name_only(name))));
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::admin_set_admin(std::string name, bool admin) {
  co_return co_await lift(admin_rpc(client_, "set_admin", requests::set_admin(name, admin)));
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::admin_set_credentials(std::string name, std::string email,
                                                                                 std::string password) {
  co_return co_await lift(admin_rpc(client_, "set_credentials", requests::set_credentials(name, email, password)));
}

asio::awaitable<KelvoResult<std::string>> KelvoConnection::admin_regenerate(std::string name) {
  co_return co_await lift(admin_rpc(client_, "regenerate", requests::name_only(name)));
}

}  // namespace kelvo
