// KelvoConnection: the one object through which the application reaches the server.
//
// It wraps one authenticated session and offers every remote operation with plain arguments,
// plain records and one error type. Every method is a coroutine for the core's runtime: start it
// there (asio::co_spawn(net::io_executor(), ...)) from any thread; results and progress come
// back on core threads. Holding the object keeps the connection; releasing the last reference
// closes it once no operation holds it any more.
//
//   auto c = net::block_on(KelvoConnection::login("drive.example.org:7443", email, password));
//   if (!c) show(c.error().message);
//   auto keys = net::block_on((*c)->list((*c)->home_bucket().value_or("") + "/"));
//
// Errors (KelvoError, kelvo_error.h). Every remote operation fails with Server ("server error
// {code}: {message}") when the server refuses the request, and with Other carrying the failure's
// own text when the connection or its streams fail ("connection lost", "i/o: ...", "stream
// closed", ...) or the server breaks the protocol ("protocol violation: ..."). What a method adds
// to these is said above it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client/client.h"
#include "core/client/download.h"
#include "core/client/files.h"
#include "core/client/semaphore.h"
#include "core/connection/account_records.h"
#include "core/connection/kelvo_error.h"
#include "core/net/options.h"

namespace kelvo {

struct ObjectStat {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string class_;  // "cached", "ram-replicated", "wal" or "durable"
  friend bool operator==(const ObjectStat&, const ObjectStat&) = default;
};

struct PutSummary {
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_sent = 0;
  std::uint32_t chunks_total = 0;
  std::uint32_t chunks_sent = 0;
  std::string class_;
  friend bool operator==(const PutSummary&, const PutSummary&) = default;
};

struct ShareLink {
  std::string url;
  std::int64_t expires_at = 0;
  friend bool operator==(const ShareLink&, const ShareLink&) = default;
};

// TransferProgress is implemented by the application. on_progress is called inline by the thread
// doing the transfer work, from any thread, often in quick succession.
class TransferProgress {
 public:
  virtual ~TransferProgress() = default;
  virtual void on_progress(std::uint64_t done, std::uint64_t total) = 0;
};

// progress_of adapts a TransferProgress to the transfers' progress sink (nothing for null).
ProgressSink progress_of(std::shared_ptr<TransferProgress> progress);

// MAX_TRANSFERS is how many file transfers one connection runs at once; later ones wait in order,
// so that a drop of thousands of files holds at most this many transfers' chunk buffers.
inline constexpr std::size_t MAX_TRANSFERS = 4;

// ConnectOptions tune the transport; the product uses the defaults. Tests add trust anchors or
// shorten timers.
struct ConnectOptions {
  net::ClientOptions transport;
};

class KelvoConnection : public std::enable_shared_from_this<KelvoConnection> {
 public:
  using Ptr = std::shared_ptr<KelvoConnection>;

  // The constructors: `server` is "host:port" (an IPv6 literal in brackets). They fail with
  // Connect when the name does not resolve ("connection failed: resolving {server}: ..." or
  // "connection failed: no address for {server}") or the QUIC or TLS handshake or the opening of
  // the control stream fails ("connection failed: {transport's text}"); with Server when the server
  // refuses the sign-in; with Other when no UDP socket can be made (the transport's text) or the
  // server's greeting is not a HelloAck.
  static asio::awaitable<KelvoResult<Ptr>> connect(std::string server, std::string token, ConnectOptions options = {});
  static asio::awaitable<KelvoResult<Ptr>> login(std::string server, std::string email, std::string password,
                                                 ConnectOptions options = {});
  static asio::awaitable<KelvoResult<Ptr>> recover(std::string server, std::string email, std::string photo_hash,
                                                   ConnectOptions options = {});

  // Accessors: never fail, never touch the network.
  std::optional<std::string> identity() const { return client_->identity(); }
  bool is_admin() const { return client_->is_admin(); }
  std::optional<std::string> home_bucket() const { return client_->home(); }
  std::optional<std::string> granted_token() const { return client_->token(); }
  // Where the server publishes shared things, when it announced it (see Grants).
  std::optional<std::string> page_domain() const { return client_->page_domain(); }
  std::optional<std::string> s3_domain() const { return client_->s3_domain(); }
  bool is_closed() const { return client_->is_closed(); }

  // list returns every key under `prefix`, across as many pages as the server sends, within the
  // default ListLimits; a server that leads the listing astray (a repeated cursor, a key outside
  // `prefix`, pages beyond the limits) fails it with Other `protocol violation: listing of ...`
  // (core/client/operations.h, list_all).
  asio::awaitable<KelvoResult<std::vector<std::string>>> list(std::string prefix);
  asio::awaitable<KelvoResult<ObjectStat>> stat(std::string key);
  // stat_many stats every key, pipelined on the connection (core/client/client.h, call_many), and
  // returns the stats in key order; it fails with the error `stat` gives for the first key, in key
  // order, whose stat fails.
  asio::awaitable<KelvoResult<std::vector<ObjectStat>>> stat_many(std::vector<std::string> keys);
  // get_file and put_file wait for one of MAX_TRANSFERS transfer turns; a cancelled wait fails
  // with Other "transfer cancelled". get_file also fails with Other "chunk verification failed for
  // {hash} (I5)" when a chunk does not match its hash, or "i/o: ..." when `dest` cannot be written;
  // put_file with "i/o: ..." when `path` cannot be read.
  asio::awaitable<KelvoResult<std::uint64_t>> get_file(std::string key, std::string dest,
                                                       std::shared_ptr<TransferProgress> progress);
  asio::awaitable<KelvoResult<PutSummary>> put_file(std::string path, std::string key,
                                                    std::shared_ptr<TransferProgress> progress);
  // manifest returns the manifest of `key`, checked (a manifest whose chunks do not add up fails
  // with Other "invalid manifest from server: ...").
  asio::awaitable<KelvoResult<Manifest>> manifest(std::string key);
  // fetch_chunk fetches one chunk of a manifest on a stream of its own, holding one of the
  // connection's chunk slots, verifies it and hands it to `sink` on the blocking pool. A chunk
  // that does not match its hash fails with Other "chunk verification failed for {hash} (I5)";
  // a cancelled wait for a slot with Other "transfer cancelled".
  asio::awaitable<KelvoResult<void>> fetch_chunk(ChunkRef chunk, ChunkSink sink);
  // put_chunk sends one chunk whose hash the caller computed, holding one of the connection's
  // chunk slots, ahead of the upload that will name it (core/client/upload.h).
  asio::awaitable<KelvoResult<void>> put_chunk(ChunkHash hash, SharedChunk bytes);
  asio::awaitable<KelvoResult<void>> delete_object(std::string key);
  asio::awaitable<KelvoResult<void>> rename(std::string from, std::string to);
  asio::awaitable<KelvoResult<void>> create_folder(std::string path);
  asio::awaitable<KelvoResult<ShareLink>> make_link(std::string key, std::uint64_t ttl_secs);

  // rename_folder and delete_folder handle every key below a prefix ending in "/", the folder's
  // marker included, and return how many keys they renamed or deleted (0 for a folder with nothing
  // below it). The first failure stops them; what was done before it stays done
  // (core/client/folders.h).
  asio::awaitable<KelvoResult<std::size_t>> rename_folder(std::string from, std::string to);
  asio::awaitable<KelvoResult<std::size_t>> delete_folder(std::string prefix);

  // The account's own requests return the server's JSON reply, or nothing for those whose reply
  // carries no result.
  asio::awaitable<KelvoResult<std::string>> self_rpc(std::string op, std::string json);
  // bind_bucket returns the bound bucket's name; a reply that is not JSON fails with Other and the
  // JSON reader's description.
  asio::awaitable<KelvoResult<std::string>> bind_bucket(std::string folder, std::string name);
  asio::awaitable<KelvoResult<void>> unbind_bucket(std::string name);
  asio::awaitable<KelvoResult<std::string>> list_bindings();
  asio::awaitable<KelvoResult<void>> set_password(std::string password);
  asio::awaitable<KelvoResult<void>> set_recovery_photo(std::string photo_hash);
  // sign_out asks the server to revoke this session's token: the connection's next request is
  // refused (Server, 401), and so is a later connect with the token.
  asio::awaitable<KelvoResult<void>> sign_out();

  // What a delete, an overwrite or a share leaves behind (account_records.h). A reply of another
  // shape fails with Other and the reader's description.
  //
  // list_trash returns every entry of the trash, newest deletion first, across as many pages as
  // the server sends (a server whose pages do not move on fails with Other "protocol violation:
  // ...").
  asio::awaitable<KelvoResult<std::vector<TrashEntry>>> list_trash();
  // restore_trash puts entries back (all of them or none) and says under which key each went.
  asio::awaitable<KelvoResult<std::vector<RestoredEntry>>> restore_trash(std::vector<std::int64_t> ids);
  // purge_trash deletes entries for good, empty_trash the whole trash; both return how many went.
  asio::awaitable<KelvoResult<std::uint64_t>> purge_trash(std::vector<std::int64_t> ids);
  asio::awaitable<KelvoResult<std::uint64_t>> empty_trash();
  // list_versions returns the earlier versions of `key`, newest first.
  asio::awaitable<KelvoResult<std::vector<ObjectVersion>>> list_versions(std::string key);
  // restore_version makes the version `id` the current content of `key`.
  asio::awaitable<KelvoResult<void>> restore_version(std::string key, std::int64_t id);
  // list_links returns the account's live share links; revoke_link ends one at once.
  asio::awaitable<KelvoResult<std::vector<LinkInfo>>> list_links();
  asio::awaitable<KelvoResult<void>> revoke_link(std::string ref);

  // The administration requests return the server's JSON reply; a signed-in user who is not an
  // administrator gets the server's refusal (Server).
  asio::awaitable<KelvoResult<std::string>> admin_list_users();
  asio::awaitable<KelvoResult<std::string>> admin_create_user(std::string name, std::string email, std::string password,
                                                              bool admin);
  asio::awaitable<KelvoResult<void>> admin_delete_user(std::string name);
  asio::awaitable<KelvoResult<std::string>> admin_set_admin(std::string name, bool admin);
  asio::awaitable<KelvoResult<std::string>> admin_set_credentials(std::string name, std::string email,
                                                                  std::string password);
  asio::awaitable<KelvoResult<std::string>> admin_regenerate(std::string name);

  explicit KelvoConnection(std::shared_ptr<KelvoClient> client);

 private:
  static asio::awaitable<KelvoResult<Ptr>> open(std::string server, std::vector<std::uint8_t> auth,
                                                ConnectOptions options);

  std::shared_ptr<KelvoClient> client_;
  AsyncSemaphore transfers_;
  // chunk_buffers_ serves fetch_chunk: a few buffers kept between fetches.
  std::shared_ptr<ChunkBufferPool> chunk_buffers_ = ChunkBufferPool::make(4);
};

// is_not_found is true when the server refused a request because the object does not exist.
bool is_not_found(const KelvoError& error);

// ServerAddress is a "host:port" text taken apart.
struct ServerAddress {
  std::string host;  // for the resolver: an IPv6 literal without its brackets
  std::string port;
  std::string tls_name;  // the name the certificate must carry
};

// parse_server splits `server` at its last ":"; nothing when there is no port.
std::optional<ServerAddress> parse_server(const std::string& server);

}  // namespace kelvo
