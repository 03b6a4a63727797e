// Answering the control stream's requests of one signed-in session.
//
// `answer` is synchronous and may block on the database and the disk: the connection serving
// code calls it on the blocking pool, one request at a time per session, in arrival order.
// Every refusal becomes an Error reply with the store's code and text; nothing a client sends
// can make it throw or crash.
//
//   Session session{account, token};
//   Message reply = answer(store, session, request);   // StatOk, Want, Error{404, ...}, ...
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "core/wire/message.h"
#include "server/store/account.h"
#include "server/store/store.h"

namespace kelvo::server {

// MAX_ANNOUNCED bounds the manifests a session has announced and not yet committed.
inline constexpr std::size_t MAX_ANNOUNCED = 64;

// MAX_ANNOUNCED_BYTES bounds the memory those manifests take (a manifest of the largest object
// takes about 12 MiB): past either bound, the earliest announced make way.
inline constexpr std::size_t MAX_ANNOUNCED_BYTES = 32 * 1024 * 1024;

// MAX_RPC_JSON_BYTES bounds the JSON text of an account or administration request.
inline constexpr std::size_t MAX_RPC_JSON_BYTES = 64 * 1024;

// MAX_RPC_OP_BYTES bounds the operation name of such a request (it is logged and echoed).
inline constexpr std::size_t MAX_RPC_OP_BYTES = 64;

// MAX_RECALLED bounds the manifests a session remembers having read, and the copies it remembers
// having made of them, to tell a rename from a delete (see Session::moves).
inline constexpr std::size_t MAX_RECALLED = 16;

// ReadContent is a manifest a session read: its key and what names its content.
struct ReadContent {
  std::string key;
  std::string tag;  // ObjectStore::content_tag of its chunks
  std::uint64_t size = 0;
};

// Move is a copy of `from` that a session committed under `to`.
struct Move {
  std::string from;
  std::string to;
};

struct Session {
  Account account;
  std::string token;  // the session's own token, kept when the password changes
  // announced holds the manifests offered with PutManifest, by key, until they are committed.
  std::map<std::string, Manifest> announced;
  std::deque<std::string> announce_order;  // their keys, earliest announced first
  std::size_t announced_bytes = 0;         // what `announced` costs
  std::size_t max_announced_bytes = MAX_ANNOUNCED_BYTES;
  // A rename is a copy and a delete (GetManifest of the source, PutManifest and CommitManifest of
  // the same manifest under the new key, DeleteManifest of the source). `read` remembers the
  // latest manifests read and `moves` the copies committed of them, so that the delete that ends
  // a rename drops the source instead of moving it to the trash. Both hold the latest
  // MAX_RECALLED.
  std::deque<ReadContent> read;
  std::deque<Move> moves;
};

// session_ended tells whether `session` may no longer act, and says why in the Error reply to give:
// its token expired or was revoked (sign-out, a password reset, the account deleted; a new
// account of the same name holds no token of the old one), or the account's administrator role
// or e-mail address changed since it signed in (the next sign-in sees the new ones). Checked
// before every request and chunk transfer, so revocation takes effect at once.
std::optional<Message> session_ended(Store& store, const Session& session);

// answer returns the reply to one request of `session`.
Message answer(Store& store, Session& session, const Message& request);

// error_reply turns a store error into the Error message sent to the client.
msg::Error error_reply(const StoreError& error);

}  // namespace kelvo::server
