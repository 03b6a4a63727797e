// The JSON operations: the account's own ("set_password", "sign_out", "set_photo", "bind_bucket",
// "unbind_bucket", "bindings", "get_page", "set_page", and for what deletes, overwrites and
// links leave: "trash", "restore_trash", "purge_trash", "versions", "restore_version", "links",
// "revoke_link", whose request and reply are described beside their handlers) and administration ("list", "create",
// "delete", "set_admin", "set_credentials", "regenerate", "set_quota"). "sign_out" revokes the
// session's own token: the session ends at its next request, and the token signs in no more.
//
// Requests are JSON objects; members are checked for type and unknown operations refused with
// 400. Quotas are whole numbers of bytes, 0 meaning no limit ("create" takes an optional
// "quota", "set_quota" takes "name" and "quota"). Replies are JSON texts: {} when there is
// nothing to say, {"bucket": ...} for a binding, an array of {"folder","bucket"} for the
// bindings, {"handle","title","scene"} for the page, an array of
// {"name","email","admin","s3_access_key","used","quota"} for the users ("used": the bytes of
// the user's objects, its trash and earlier versions), and the user concerned for the other administration operations.
#pragma once

#include <expected>
#include <string>

#include "server/protocol/dispatch.h"

namespace kelvo::server {

std::expected<std::string, StoreError> self_rpc(Store& store, Session& session, const std::string& op,
                                                const std::string& json);
std::expected<std::string, StoreError> admin_rpc(Store& store, Session& session, const std::string& op,
                                                 const std::string& json);

}  // namespace kelvo::server
