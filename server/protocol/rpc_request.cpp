/*
 * Wraps a parsed JSON object and hands out its members one at a time. Each accessor checks the
 * member's type and range, and turns a failure into an InvalidRequest error that names the member.
 * parse is the only way to build one. The optional_ variants, flag and ids treat an absent or null
 * member as empty; otherwise they defer to the strict accessor, so both give the same message.
 */
#include "server/protocol/rpc_request.h"

#include "server/store/quota.h"

namespace kelvo::server {
namespace {

using json = nlohmann::json;

StoreError invalid(std::string what) { return StoreError{StoreError::Kind::InvalidRequest, std::move(what)}; }

StoreError member_must(const char* name, const std::string& be) {
  return invalid(std::string("\"") + name + "\" must " + be);
}

// Zero and negatives fail, so every id accepted is at least 1.
bool is_id(const json& value) { return value.is_number_integer() && value.get<std::int64_t>() > 0; }

}  // namespace

RpcRequest::Result<RpcRequest> RpcRequest::parse(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing. Arrays,
  // strings and bare numbers parse fine but are refused as not objects.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(invalid("request is not a JSON object"));
  return RpcRequest{std::move(j)};
}

RpcRequest::Result<std::string> RpcRequest::string(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || !it->is_string()) return std::unexpected(member_must(name, "be a string"));
  return it->get<std::string>();
}

RpcRequest::Result<std::optional<std::string>> RpcRequest::optional_string(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(member_must(name, "be a string"));
  return std::optional<std::string>{it->get<std::string>()};
}

RpcRequest::Result<bool> RpcRequest::boolean(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || !it->is_boolean()) return std::unexpected(member_must(name, "be true or false"));
  return it->get<bool>();
}

RpcRequest::Result<bool> RpcRequest::flag(const char* name) const {
  auto it = j_.find(name);
  // Only absence or null default to false; any other non-boolean, such as 1 or "yes", reaches
  // boolean and fails there.
  if (it == j_.end() || it->is_null()) return false;
  return boolean(name);
}

RpcRequest::Result<std::uint64_t> RpcRequest::quota(const char* name) const {
  auto it = j_.find(name);
  // nlohmann stores non-negative integers as unsigned, so -1 and 1.5 both fail this test and get
  // the range message. The MAX_QUOTA bound is then checked on the same value.
  if (it == j_.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > MAX_QUOTA)
    return std::unexpected(member_must(name, "be a number of bytes from 0 to " + std::to_string(MAX_QUOTA)));
  return it->get<std::uint64_t>();
}

RpcRequest::Result<std::optional<std::uint64_t>> RpcRequest::optional_quota(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || it->is_null()) return std::optional<std::uint64_t>{};
  auto bytes = quota(name);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::uint64_t>{*bytes};
}

RpcRequest::Result<std::int64_t> RpcRequest::integer(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || !it->is_number_integer()) return std::unexpected(member_must(name, "be an integer"));
  return it->get<std::int64_t>();
}

RpcRequest::Result<std::int64_t> RpcRequest::id(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || !is_id(*it)) return std::unexpected(member_must(name, "be a positive integer"));
  return it->get<std::int64_t>();
}

RpcRequest::Result<std::optional<std::int64_t>> RpcRequest::optional_id(const char* name) const {
  auto it = j_.find(name);
  if (it == j_.end() || it->is_null()) return std::optional<std::int64_t>{};
  auto value = id(name);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>{*value};
}

RpcRequest::Result<std::vector<std::int64_t>> RpcRequest::ids(const char* name, std::size_t most) const {
  auto it = j_.find(name);
  if (it == j_.end() || it->is_null()) return std::vector<std::int64_t>{};
  // With most = 1000, [813, 0] fails on the 0 and an array of 1001 ids fails on its size. Both
  // give "\"ids\" must be an array of at most 1000 positive integers".
  const std::string rule = "be an array of at most " + std::to_string(most) + " positive integers";
  if (!it->is_array() || it->size() > most) return std::unexpected(member_must(name, rule));
  std::vector<std::int64_t> out;
  out.reserve(it->size());
  for (const json& value : *it) {
    if (!is_id(value)) return std::unexpected(member_must(name, rule));
    out.push_back(value.get<std::int64_t>());
  }
  return out;
}

}  // namespace kelvo::server
