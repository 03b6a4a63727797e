/*
 * Handles a folder as the keys listed below a prefix. It lists them once with list_all, then
 * renames or deletes them one at a time in listing order. The first error returns at once with the
 * count lost, and the keys already handled stay handled.
 */
#include "core/client/folders.h"

namespace kelvo {

asio::awaitable<ClientResult<std::size_t>> rename_folder(ClientPtr client, std::string from, std::string to) {
  auto keys = co_await list_all(client, from);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  std::size_t renamed = 0;
  for (const std::string& key : *keys) {
    auto below = relative_key(key, from);
    if (!below) co_return std::unexpected(std::move(below.error()));
    // For example, from "a/docs/" and to "a/papers/" turn the key "a/docs/x.txt" into the
    // remainder "x.txt" and the target "a/papers/x.txt".
    std::string target = to + std::string(*below);
    auto moved = co_await rename(client, key, std::move(target));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    ++renamed;
  }
  co_return renamed;
}

asio::awaitable<ClientResult<std::size_t>> delete_folder(ClientPtr client, std::string prefix) {
  auto keys = co_await list_all(client, std::move(prefix));
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  std::size_t deleted = 0;
  for (const std::string& key : *keys) {
    auto removed = co_await delete_object(client, key);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    ++deleted;
  }
  co_return deleted;
}

}  // namespace kelvo
