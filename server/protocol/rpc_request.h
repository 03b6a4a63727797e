// RpcRequest: the JSON object of an account or administration request, with typed access to its
// members.
//
// Parsing never throws and never trusts the text: anything but a JSON object is refused, and each
// accessor refuses a member of the wrong type or out of its range with InvalidRequest (400),
// naming the member. Members not asked for are ignored.
//
//   auto request = RpcRequest::parse(text);
//   if (!request) return std::unexpected(request.error());
//   auto ids = request->ids("ids", MAX_TRASH_IDS);
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "server/store/store_error.h"

namespace kelvo::server {

class RpcRequest {
 public:
  template <typename T>
  using Result = std::expected<T, StoreError>;

  static Result<RpcRequest> parse(const std::string& text);

  Result<std::string> string(const char* name) const;
  // optional_string: absent or null is none.
  Result<std::optional<std::string>> optional_string(const char* name) const;
  Result<bool> boolean(const char* name) const;
  // flag: absent or null is false.
  Result<bool> flag(const char* name) const;
  // quota reads a number of bytes from 0 to MAX_QUOTA (quota.h).
  Result<std::uint64_t> quota(const char* name) const;
  Result<std::optional<std::uint64_t>> optional_quota(const char* name) const;
  Result<std::int64_t> integer(const char* name) const;
  // id reads a positive integer: the id of a trash entry or an earlier version.
  Result<std::int64_t> id(const char* name) const;
  Result<std::optional<std::int64_t>> optional_id(const char* name) const;
  // ids reads an array of at most `most` ids; absent or null is the empty array.
  Result<std::vector<std::int64_t>> ids(const char* name, std::size_t most) const;

 private:
  explicit RpcRequest(nlohmann::json j) : j_(std::move(j)) {}
  nlohmann::json j_;
};

}  // namespace kelvo::server
