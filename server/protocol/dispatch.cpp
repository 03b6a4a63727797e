/*
 * Turns each control-stream request of one session into its reply by visiting the request variant
 * with Handler. Handler calls the store and keeps per-session bookkeeping in Session. Manifests
 * offered with PutManifest are held until CommitManifest commits that same copy. Recent reads and
 * the copies committed of them let the DeleteManifest that ends a rename pass the new key to
 * remove. Store failures become Error replies through error_reply, and session_ended re-checks the
 * session's token and account before work is done.
 */
#include "server/protocol/dispatch.h"

#include <algorithm>

#include "server/protocol/log.h"
#include "server/protocol/rpc.h"
#include "server/store/naming.h"

namespace kelvo::server {
namespace {

// Applies `make` to the value on success; on failure the store error becomes the Error reply, and
// `make` is never called.
template <typename T, typename Make>
Message reply_or_error(std::expected<T, StoreError> result, Make make) {
  if (!result) return error_reply(result.error());
  return make(std::move(*result));
}

// Every refusal built here carries code 400.
Message bad_request(std::string text) { return msg::Error{400, std::move(text)}; }

// announced_cost is what keeping `manifest` until its commit costs, in bytes of memory.
std::size_t announced_cost(const Manifest& manifest) {
  // Approximates the cost from the fixed size, the key's bytes and one ChunkRef per chunk. For
  // example, a 10-byte key with 3 chunks costs sizeof(Manifest) + 10 + 3 * sizeof(ChunkRef).
  return sizeof(Manifest) + manifest.key.size() + manifest.chunks.size() * sizeof(ChunkRef);
}

// Handler answers each request kind; a reply kind arriving as a request is refused.
struct Handler {
  Store& store;
  Session& session;

  // Keeps `announced`, `announce_order` and `announced_bytes` consistent with each other. An
  // unknown key changes nothing.
  void forget_announced(const std::string& key) {
    auto it = session.announced.find(key);
    if (it == session.announced.end()) return;
    session.announced_bytes -= announced_cost(it->second);
    session.announced.erase(it);
    std::erase(session.announce_order, key);
  }

  Message operator()(const msg::PutManifest& m) {
    // The store is asked first; if it refuses, the session's announcements stay untouched.
    auto want = store.objects().put_manifest(session.account, m.manifest);
    if (!want) return error_reply(want.error());
    // A key announced again replaces its earlier entry, so its cost is not counted twice and the
    // key appears once in the order.
    forget_announced(m.manifest.key);
    // Room for the new one: the manifests announced first make way, as a client that announced
    // and never committed has most likely given them up.
    const std::size_t cost = announced_cost(m.manifest);
    // Evicts the earliest announcements until both bounds hold. For example, with 64 already
    // announced, the earliest goes, and the new one brings the count back to 64. A manifest
    // costing more than the whole budget empties the map and is still added.
    while (!session.announced.empty() &&
           (session.announced.size() >= MAX_ANNOUNCED || session.announced_bytes + cost > session.max_announced_bytes))
      forget_announced(std::string(session.announce_order.front()));
    session.announced.emplace(m.manifest.key, m.manifest);
    session.announce_order.push_back(m.manifest.key);
    session.announced_bytes += cost;
    return msg::Want{std::move(*want)};
  }

  Message operator()(const msg::CommitManifest& m) {
    // Only the copy kept at announcement is committed; the client cannot swap the manifest between
    // the two steps.
    auto it = session.announced.find(m.key);
    if (it == session.announced.end()) {
      // The key is echoed only once it is known to be a sound one.
      if (auto bad = check_key(m.key, store.options().max_key_bytes)) return error_reply(*bad);
      return bad_request("no manifest announced for key: " + m.key);
    }
    auto committed = store.objects().commit(session.account, it->second);
    if (!committed) return error_reply(committed.error());
    // Runs before forget_announced, since erasing the entry would invalidate it->second. A failed
    // commit returns earlier and keeps the announcement, so the client can commit again.
    remember_copy(it->second);
    forget_announced(m.key);
    return msg::Ack{*committed};
  }

  // remember_read keeps what a manifest read holds, for remember_copy.
  void remember_read(const Manifest& manifest) {
    // One entry per key: a fresh read of the same key replaces the older one.
    std::erase_if(session.read, [&](const ReadContent& r) { return r.key == manifest.key; });
    session.read.push_back({manifest.key, ObjectStore::content_tag(manifest.chunks), manifest.size});
    if (session.read.size() > MAX_RECALLED) session.read.pop_front();
  }

  // remember_copy notes a committed manifest whose content this session read under another key.
  void remember_copy(const Manifest& committed) {
    const std::string tag = ObjectStore::content_tag(committed.chunks);
    for (const ReadContent& r : session.read) {
      // Skips the manifest's own key and any read whose content tag or size differs. Several read
      // keys can match one commit, and each gets its own move.
      if (r.key == committed.key || r.tag != tag || r.size != committed.size) continue;
      // Keeps at most one move per source key; the latest copy wins.
      std::erase_if(session.moves, [&](const Move& move) { return move.from == r.key; });
      session.moves.push_back({r.key, committed.key});
      if (session.moves.size() > MAX_RECALLED) session.moves.pop_front();
    }
  }

  Message operator()(const msg::GetManifest& m) {
    auto manifest = store.objects().get(session.account, m.key);
    // Only successful reads are remembered.
    if (manifest) remember_read(*manifest);
    return reply_or_error(std::move(manifest), [](Manifest x) { return msg::ManifestOk{std::move(x)}; });
  }

  Message operator()(const msg::DeleteManifest& m) {
    std::optional<std::string> moved_to;
    // A recorded move is used once: it is removed as soon as its source is deleted. Without one,
    // moved_to stays empty and remove treats the request as a plain delete.
    auto move = std::ranges::find(session.moves, m.key, &Move::from);
    if (move != session.moves.end()) {
      moved_to = move->to;
      session.moves.erase(move);
    }
    return reply_or_error(store.objects().remove(session.account, m.key, moved_to),
                          [](DurabilityClass c) { return msg::Ack{c}; });
  }

  Message operator()(const msg::Stat& m) {
    return reply_or_error(store.objects().stat(session.account, m.key), [](ObjectStat s) {
      return msg::StatOk{s.size, s.mtime, s.durability};
    });
  }

  Message operator()(const msg::List& m) {
    return reply_or_error(store.objects().list(session.account, m.prefix, m.cursor), [](ListPage p) {
      return msg::ListOk{std::move(p.keys), std::move(p.cursor)};
    });
  }

  Message operator()(const msg::MakeLink& m) {
    return reply_or_error(store.links().make(session.account, m.key, m.ttl_secs), [](ShareLink l) {
      return msg::LinkOk{std::move(l.url), l.expires_at};
    });
  }

  Message operator()(const msg::SelfRpc& m) {
    // Both limits are checked before the operation runs, so oversized text never reaches the RPC
    // code.
    if (m.op.size() > MAX_RPC_OP_BYTES) return bad_request("operation name too long");
    if (m.json.size() > MAX_RPC_JSON_BYTES) return bad_request("request too large");
    return reply_or_error(self_rpc(store, session, m.op, m.json),
                          [](std::string j) { return msg::SelfReply{std::move(j)}; });
  }

  Message operator()(const msg::AdminRpc& m) {
    if (m.op.size() > MAX_RPC_OP_BYTES) return bad_request("operation name too long");
    if (m.json.size() > MAX_RPC_JSON_BYTES) return bad_request("request too large");
    return reply_or_error(admin_rpc(store, session, m.op, m.json),
                          [](std::string j) { return msg::AdminReply{std::move(j)}; });
  }

  template <typename Other>
  Message operator()(const Other&) {
    // Catches every variant alternative without its own overload, such as a reply kind sent as a
    // request.
    return bad_request("unexpected request");
  }
};

}  // namespace

msg::Error error_reply(const StoreError& error) {
  // A server failure's whole text may name the server's files: it goes to the log only.
  if (code(error) == 500) log_line(0, "storage failure: " + to_string(error));
  return msg::Error{code(error), reply_text(error)};
}

Message answer(Store& store, Session& session, const Message& request) {
  // A fresh Handler is made for each request; all state that must outlast it lives in `session`.
  return std::visit(Handler{store, session}, request);
}

std::optional<Message> session_ended(Store& store, const Session& session) {
  // The token is verified against the store on every call, so a revoked token ends the session at
  // once.
  auto current = store.accounts().verify_token(session.token);
  if (!current) {
    // A BadToken error becomes 401 with a fixed text; any other store error goes through
    // error_reply, so a storage failure is logged rather than echoed.
    if (current.error().kind == StoreError::Kind::BadToken)
      return Message{msg::Error{401, "session ended: signed out, password changed or account removed"}};
    return Message{error_reply(current.error())};
  }
  // Any difference between the token's current account and the one stored at sign-in ends the
  // session.
  if (*current != session.account) return Message{msg::Error{401, "session ended: the account changed"}};
  return std::nullopt;
}

}  // namespace kelvo::server
