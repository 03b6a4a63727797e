// Folders in the remote tree. The server stores flat keys; a folder is every key below a prefix
// ending in "/", its marker (the key equal to the prefix, see folder_marker_key) included. Renaming
// or deleting a folder is one listing (list_all) followed by one rename or delete per listed key, one
// after another in listing order.
//
//   auto moved = co_await rename_folder(client, "alice/docs/", "alice/papers/");  // how many keys moved
//   auto deleted = co_await delete_folder(client, "alice/old/");
//
// Neither is atomic. The first failure stops the operation and is returned; the keys handled
// before it stay handled, the rest stay as they were: a folder renamed part-way is split between
// its old and its new prefix. A listing with a key outside the folder fails before anything is
// handled (list_all). A folder with nothing below it is no error: 0 keys are handled.
// Prefixes go to the server exactly as given: callers pass them with their trailing "/".
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "core/client/operations.h"

namespace kelvo {

// rename_folder lists the keys below `from` and renames each one (see rename) to `to` followed by
// the key's remainder after `from` (relative_key). It returns the number of keys renamed. It
// fails with the listing's error before anything is renamed, or with the first failing rename's
// error.
asio::awaitable<ClientResult<std::size_t>> rename_folder(ClientPtr client, std::string from, std::string to);

// delete_folder lists the keys below `prefix` and deletes each one. It returns the number of keys
// deleted. It fails with the listing's error before anything is deleted, or with the first failing
// delete's error.
asio::awaitable<ClientResult<std::size_t>> delete_folder(ClientPtr client, std::string prefix);

}  // namespace kelvo
