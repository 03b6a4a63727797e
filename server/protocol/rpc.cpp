#include "server/protocol/rpc.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "server/store/quota.h"

namespace kelvo::server {
namespace {

using json = nlohmann::json;
template <typename T>
using Result = std::expected<T, StoreError>;

StoreError invalid(std::string what) { return StoreError{StoreError::Kind::InvalidRequest, std::move(what)}; }

// Request is a parsed JSON request object with typed access to its members.
class Request {
 public:
  static Result<Request> parse(const std::string& text) {
    json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(invalid("request is not a JSON object"));
    return Request{std::move(j)};
  }

  Result<std::string> string(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || !it->is_string())
      return std::unexpected(invalid(std::string("\"") + name + "\" must be a string"));
    return it->get<std::string>();
  }

  Result<std::optional<std::string>> optional_string(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::unexpected(invalid(std::string("\"") + name + "\" must be a string"));
    return std::optional<std::string>{it->get<std::string>()};
  }

  Result<bool> boolean(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || !it->is_boolean())
      return std::unexpected(invalid(std::string("\"") + name + "\" must be true or false"));
    return it->get<bool>();
  }

  // quota reads a number of bytes from 0 to MAX_QUOTA.
  Result<std::uint64_t> quota(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > MAX_QUOTA)
      return std::unexpected(
          invalid(std::string("\"") + name + "\" must be a number of bytes from 0 to " + std::to_string(MAX_QUOTA)));
    return it->get<std::uint64_t>();
  }

  Result<std::optional<std::uint64_t>> optional_quota(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || it->is_null()) return std::optional<std::uint64_t>{};
    auto bytes = quota(name);
    if (!bytes) return std::unexpected(bytes.error());
    return std::optional<std::uint64_t>{*bytes};
  }

  Result<std::int64_t> integer(const char* name) const {
    auto it = j_.find(name);
    if (it == j_.end() || !it->is_number_integer())
      return std::unexpected(invalid(std::string("\"") + name + "\" must be an integer"));
    return it->get<std::int64_t>();
  }

 private:
  explicit Request(json j) : j_(std::move(j)) {}
  json j_;
};

json user_json(const UserRecord& u) {
  return json{{"name", u.name}, {"email", u.email}, {"admin", u.admin}, {"s3_access_key", u.s3_access_key},
              {"used", u.used}, {"quota", u.quota}};
}

const std::string EMPTY_REPLY = "{}";

Result<std::string> done(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return EMPTY_REPLY;
}

Result<std::string> user_reply(Result<UserRecord> r) {
  if (!r) return std::unexpected(r.error());
  return user_json(*r).dump();
}

StoreError unknown_operation(const std::string& op) { return StoreError{StoreError::Kind::UnknownOperation, op}; }

}  // namespace

#define KELVO_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var.error()))

std::expected<std::string, StoreError> self_rpc(Store& store, Session& session, const std::string& op,
                                                const std::string& text) {
  KELVO_TRY(request, Request::parse(text));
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
  return std::unexpected(unknown_operation(op));
}

std::expected<std::string, StoreError> admin_rpc(Store& store, Session& session, const std::string& op,
                                                 const std::string& text) {
  KELVO_TRY(request, Request::parse(text));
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
