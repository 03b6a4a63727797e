#include "server/protocol/rpc.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "server/protocol/rpc_request.h"

namespace kelvo::server {

#define KELVO_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var.error()))

namespace {

using json = nlohmann::json;
template <typename T>
using Result = std::expected<T, StoreError>;

json user_json(const UserRecord& u) {
  return json{{"name", u.name}, {"email", u.email}, {"admin", u.admin}, {"s3_access_key", u.s3_access_key},
              {"used", u.used}, {"quota", u.quota}};
}

const std::string EMPTY_REPLY = "{}";

// reply_text writes a reply. Keys are bytes the clients chose, not always UTF-8: such bytes are
// replaced (U+FFFD) rather than refused, so one odd name cannot hide a whole listing.
std::string reply_json(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

Result<std::string> done(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return EMPTY_REPLY;
}

Result<std::string> user_reply(Result<UserRecord> r) {
  if (!r) return std::unexpected(r.error());
  return user_json(*r).dump();
}

StoreError unknown_operation(const std::string& op) { return StoreError{StoreError::Kind::UnknownOperation, op}; }

// ---- the trash, earlier versions and links of the account ----
//
// Times are seconds since 1970-01-01 UTC, sizes bytes, ids positive integers the server gives
// out once. Each operation sees only the caller's own entries: another account's id or
// reference is unknown (404, "no such entry: ...").

// "trash": the deleted objects, newest deletion first, at most TRASH_PAGE (1000) a reply.
//   request  {} or {"before": 812}            (ids below 812: the page after the one ending at 812)
//   reply    [{"id": 813, "key": "ada/docs/a.txt", "size": 12, "mtime": 1700000000,
//              "deleted_at": 1700003600, "purge_at": 1702595600}, ...]
// A full page means more may follow: ask again with "before" set to its last id.
Result<std::string> list_trash(Store& store, const Account& me, const RpcRequest& request) {
  KELVO_TRY(before, request.optional_id("before"));
  KELVO_TRY(entries, store.trash().list(me, *before));
  json list = json::array();
  for (const TrashEntry& e : *entries)
    list.push_back(json{{"id", e.id},
                        {"key", e.key},
                        {"size", e.size},
                        {"mtime", e.mtime},
                        {"deleted_at", e.deleted_at},
                        {"purge_at", e.purge_at}});
  return reply_json(list);
}

// "restore_trash": puts entries back, each under its key or, when that is taken again, beside
// it as "name (ripristinato).ext" ("name (ripristinato 2).ext", ...); all of them or none.
//   request  {"ids": [813, 790]}              (1 to 1000 ids)
//   reply    {"restored": [{"id": 813, "key": "ada/docs/a.txt"},
//                          {"id": 790, "key": "ada/docs/b (ripristinato).txt"}]}
Result<std::string> restore_trash(Store& store, const Account& me, const RpcRequest& request) {
  KELVO_TRY(ids, request.ids("ids", MAX_TRASH_IDS));
  KELVO_TRY(restored, store.trash().restore(me, *ids));
  json list = json::array();
  for (const RestoredEntry& r : *restored) list.push_back(json{{"id", r.id}, {"key", r.key}});
  return reply_json(json{{"restored", list}});
}

// "purge_trash": deletes entries for good, or with "all" the whole trash; all of them or none.
//   request  {"ids": [813]}  or  {"all": true}
//   reply    {"purged": 1}
Result<std::string> purge_trash(Store& store, const Account& me, const RpcRequest& request) {
  KELVO_TRY(every, request.flag("all"));
  std::expected<std::uint64_t, StoreError> purged = std::uint64_t{0};
  if (*every) {
    purged = store.trash().empty(me);
  } else {
    KELVO_TRY(ids, request.ids("ids", MAX_TRASH_IDS));
    purged = store.trash().purge(me, *ids);
  }
  if (!purged) return std::unexpected(purged.error());
  return reply_json(json{{"purged", *purged}});
}

// "versions": the earlier contents of a key, newest first (at most the server's --max-versions).
//   request  {"key": "ada/notes.txt"}
//   reply    [{"id": 77, "size": 2048, "mtime": 1700000000, "replaced_at": 1700007200,
//              "purge_at": 1702599200}, ...]
Result<std::string> list_versions(Store& store, const Account& me, const RpcRequest& request) {
  KELVO_TRY(key, request.string("key"));
  KELVO_TRY(versions, store.versions().list(me, *key));
  json list = json::array();
  for (const ObjectVersion& v : *versions)
    list.push_back(json{
        {"id", v.id}, {"size", v.size}, {"mtime", v.mtime}, {"replaced_at", v.replaced_at}, {"purge_at", v.purge_at}});
  return reply_json(list);
}

// "restore_version": the version becomes the key's current content; the current one becomes
// its newest earlier version.
//   request  {"key": "ada/notes.txt", "id": 77}
//   reply    {}
Result<std::string> restore_version(Store& store, const Account& me, const RpcRequest& request) {
  KELVO_TRY(key, request.string("key"));
  KELVO_TRY(id, request.id("id"));
  return done(store.versions().restore(me, *key, *id));
}

// "links": the share links of the account that have not expired, the latest expiry first. A
// link is named by its reference; "url" is its address (null for links made before the server
// kept their ids sealed); "created_at" is null for links made before the server kept it;
// "downloads" counts the times the web face handed out the file from its start.
//   request  {}
//   reply    [{"ref": "9f2c04d1a7b3e580", "url": "https://drive.example/l/3fa9...",
//              "key": "ada/report.pdf", "created_at": 1700000000, "expires_at": 1700604800,
//              "downloads": 3}, ...]
Result<std::string> list_links(Store& store, const Account& me) {
  KELVO_TRY(links, store.links().list(me));
  json list = json::array();
  for (const LinkInfo& l : *links)
    list.push_back(json{{"ref", l.ref},
                        {"url", l.url ? json(*l.url) : json()},
                        {"key", l.key},
                        {"created_at", l.created_at ? json(*l.created_at) : json()},
                        {"expires_at", l.expires_at},
                        {"downloads", l.downloads}});
  return reply_json(list);
}

// "revoke_link": the link stops working at once.
//   request  {"ref": "9f2c04d1a7b3e580"}
//   reply    {}
Result<std::string> revoke_link(Store& store, const Account& me, const RpcRequest& request) {
  KELVO_TRY(ref, request.string("ref"));
  return done(store.links().revoke(me, *ref));
}

}  // namespace

std::expected<std::string, StoreError> self_rpc(Store& store, Session& session, const std::string& op,
                                                const std::string& text) {
  KELVO_TRY(request, RpcRequest::parse(text));
  const Account& me = session.account;
  if (op == "set_password") {
    KELVO_TRY(password, request->string("password"));
    return done(store.accounts().set_password(me, *password, session.token));
  }
  if (op == "sign_out") return done(store.accounts().revoke_token(session.token));
  if (op == "set_photo") {
    KELVO_TRY(hash, request->string("photo_hash"));
    return done(store.accounts().set_photo(me, *hash));
  }
  if (op == "bind_bucket") {
    KELVO_TRY(folder, request->string("folder"));
    KELVO_TRY(name, request->optional_string("name"));
    KELVO_TRY(bucket, store.bindings().bind(me, *folder, name->value_or("")));
    return json{{"bucket", *bucket}}.dump();
  }
  if (op == "unbind_bucket") {
    KELVO_TRY(name, request->string("name"));
    return done(store.bindings().unbind(me, *name));
  }
  if (op == "bindings") {
    KELVO_TRY(bindings, store.bindings().list(me));
    json list = json::array();
    for (const Binding& b : *bindings) list.push_back(json{{"folder", b.folder}, {"bucket", b.bucket}});
    return list.dump();
  }
  if (op == "get_page") {
    KELVO_TRY(page, store.pages().get(me));
    return json{{"handle", page->handle}, {"title", page->title}, {"scene", page->scene}}.dump();
  }
  if (op == "set_page") {
    KELVO_TRY(handle, request->string("handle"));
    KELVO_TRY(title, request->string("title"));
    KELVO_TRY(scene, request->integer("scene"));
    return done(store.pages().set(me, PageConfig{*handle, *title, *scene}));
  }
  if (op == "trash") return list_trash(store, me, *request);
  if (op == "restore_trash") return restore_trash(store, me, *request);
  if (op == "purge_trash") return purge_trash(store, me, *request);
  if (op == "versions") return list_versions(store, me, *request);
  if (op == "restore_version") return restore_version(store, me, *request);
  if (op == "links") return list_links(store, me);
  if (op == "revoke_link") return revoke_link(store, me, *request);
  return std::unexpected(unknown_operation(op));
}

std::expected<std::string, StoreError> admin_rpc(Store& store, Session& session, const std::string& op,
                                                 const std::string& text) {
  KELVO_TRY(request, RpcRequest::parse(text));
  const Account& actor = session.account;
  Accounts& accounts = store.accounts();
  if (op == "list") {
    KELVO_TRY(users, accounts.list_users(actor));
    json list = json::array();
    for (const UserRecord& u : *users) list.push_back(user_json(u));
    return list.dump();
  }
  if (op == "create") {
    KELVO_TRY(admin, request->boolean("admin"));
    KELVO_TRY(email, request->string("email"));
    KELVO_TRY(name, request->string("name"));
    KELVO_TRY(password, request->string("password"));
    KELVO_TRY(quota, request->optional_quota("quota"));
    return user_reply(accounts.admin_create(actor, NewAccount{*name, *email, *password, *admin, quota->value_or(0)}));
  }
  if (op == "delete") {
    KELVO_TRY(name, request->string("name"));
    return done(accounts.delete_user(actor, *name));
  }
  if (op == "set_admin") {
    KELVO_TRY(admin, request->boolean("admin"));
    KELVO_TRY(name, request->string("name"));
    return user_reply(accounts.set_admin(actor, *name, *admin));
  }
  if (op == "set_credentials") {
    KELVO_TRY(name, request->string("name"));
    KELVO_TRY(email, request->optional_string("email"));
    KELVO_TRY(password, request->optional_string("password"));
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s || s->empty()) return std::nullopt;
      return std::string_view(*s);
    };
    return user_reply(accounts.set_credentials(actor, *name, view(*email), view(*password)));
  }
  if (op == "regenerate") {
    KELVO_TRY(name, request->string("name"));
    return user_reply(accounts.regenerate(actor, *name));
  }
  if (op == "set_quota") {
    KELVO_TRY(name, request->string("name"));
    KELVO_TRY(quota, request->quota("quota"));
    return user_reply(accounts.set_quota(actor, *name, *quota));
  }
  return std::unexpected(unknown_operation(op));
}

}  // namespace kelvo::server
