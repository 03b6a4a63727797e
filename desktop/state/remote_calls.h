// RemoteCalls: the sequences of connection calls behind one Store operation, run on the core
// runtime as one piece so the main thread is woken once per operation instead of once per key.
//
// Each runs its calls in listing order (listing pipelines its stats, the others wait for each
// call) and stops at the first failure; calls already made stay done.
//
//   auto listing = RemoteCalls::listing(connection);
//   auto fetched = co_await onCore(std::move(listing), this);
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "core/connection/kelvo_connection.h"

namespace kelvo {

struct RemoteCalls {
  // Listed is one key of the account with its stat.
  using Listed = std::pair<std::string, ObjectStat>;

  // listing lists every key the account can see and stats each one, the stats pipelined
  // (KelvoConnection::stat_many); it fails with the error of the listing or of the first key whose
  // stat fails.
  static asio::awaitable<KelvoResult<std::vector<Listed>>> listing(KelvoConnection::Ptr connection);

  // renameTree renames every key below `oldPath` + "/" to `parentPrefix` + `newName` + the key's
  // remainder after `oldPath` (KelvoConnection::rename_folder); a folder with nothing below it is
  // no error.
  static asio::awaitable<KelvoResult<void>> renameTree(KelvoConnection::Ptr connection, std::string oldPath,
                                                       std::string parentPrefix, std::string newName);

  // Linked is one file with the share link made for it.
  using Linked = std::pair<std::string, ShareLink>;

  // folderLinks makes a link valid for `ttlSecs` for each file directly inside the folder
  // `prefix` (keys of subfolders and folder markers are passed over), in listing order.
  static asio::awaitable<KelvoResult<std::vector<Linked>>> folderLinks(KelvoConnection::Ptr connection,
                                                                       std::string prefix, std::uint64_t ttlSecs);

  // deleteTree deletes every key that starts with `prefix` (KelvoConnection::delete_folder).
  static asio::awaitable<KelvoResult<void>> deleteTree(KelvoConnection::Ptr connection, std::string prefix);
};

}  // namespace kelvo
