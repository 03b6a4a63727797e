/*
 * Runs the multi-step connection sequences behind Store operations as coroutines on the core
 * runtime. Each awaits its connection calls in order and, on the first error, returns it as an
 * unexpected result, so no later step runs. listing and folderLinks return keys paired with
 * results, while renameTree and deleteTree report only success or failure.
 */
#include "desktop/state/remote_calls.h"

namespace kelvo {

asio::awaitable<KelvoResult<std::vector<RemoteCalls::Listed>>> RemoteCalls::listing(KelvoConnection::Ptr connection) {
  auto keys = co_await connection->list(std::string());
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto stats = co_await connection->stat_many(*keys);
  if (!stats) co_return std::unexpected(std::move(stats.error()));
  std::vector<Listed> listed;
  listed.reserve(keys->size());
  // The i-th stat is paired with the i-th key.
  for (std::size_t i = 0; i < keys->size(); ++i) listed.emplace_back(std::move((*keys)[i]), std::move((*stats)[i]));
  co_return listed;
}

asio::awaitable<KelvoResult<void>> RemoteCalls::renameTree(KelvoConnection::Ptr connection, std::string oldPath,
                                                           std::string parentPrefix, std::string newName) {
  // Both sides get a trailing slash so that only keys below the folder match. For example, oldPath
  // "a/b", parentPrefix "a/" and newName "c" give "a/b/" to "a/c/".
  auto renamed = co_await connection->rename_folder(oldPath + "/", parentPrefix + newName + "/");
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  co_return KelvoResult<void>{};
}

asio::awaitable<KelvoResult<std::vector<RemoteCalls::Linked>>> RemoteCalls::folderLinks(KelvoConnection::Ptr connection,
                                                                                        std::string prefix,
                                                                                        std::uint64_t ttlSecs) {
  auto keys = co_await connection->list(prefix);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  std::vector<Linked> linked;
  for (std::string& key : *keys) {
    // For prefix "docs/", "docs/x.txt" is kept, while "docs/" and "docs/sub/y" are skipped.
    if (!key.starts_with(prefix) || key.ends_with('/')) continue;
    if (key.find('/', prefix.size()) != std::string::npos) continue;  // in a subfolder
    auto link = co_await connection->make_link(key, ttlSecs);
    // A failed link ends the call, and the links already made are not returned.
    if (!link) co_return std::unexpected(std::move(link.error()));
    linked.emplace_back(std::move(key), std::move(*link));
  }
  co_return linked;
}

asio::awaitable<KelvoResult<void>> RemoteCalls::deleteTree(KelvoConnection::Ptr connection, std::string prefix) {
  auto deleted = co_await connection->delete_folder(std::move(prefix));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return KelvoResult<void>{};
}

}  // namespace kelvo
