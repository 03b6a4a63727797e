/*
 * Keeps manifests in kept_ and as one file each under dir_, and hands one out only while its key,
 * size and time match the caller's. find tries kept_ under the lock, then reads and decodes the
 * disk file without it and adds the result to kept_. keep writes the file first, then kept_. kept_
 * is emptied whole once it reaches MAX_KEPT entries.
 */
#include "drive/manifest_cache.h"

#include <span>

#include "core/wire/codec.h"
#include "core/wire/message.h"
#include "drive/disk_file.h"

namespace kelvo::drive {
namespace {

// A manifest file holds at most the chunk list of a very large object.
constexpr std::size_t MAX_MANIFEST_FILE = 64u << 20;
// Beyond this many manifests in memory the oldest are dropped all at once; the disk keeps them.
constexpr std::size_t MAX_KEPT = 20'000;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::uint8_t> encode_manifest_file(const Manifest& manifest) {
  std::vector<std::uint8_t> out;
  encode_message(msg::ManifestOk{manifest}, out);
  return out;
}

std::optional<Manifest> decode_manifest_file(std::span<const std::uint8_t> bytes) {
  BodyReader r(bytes);
  auto message = decode_message(r);
  if (!message || r.remaining() != 0) return std::nullopt;
  auto* ok = std::get_if<msg::ManifestOk>(&*message);
  // A message of another kind, or a manifest that validate() rejects, counts as no file.
  if (ok == nullptr || !validate(ok->manifest)) return std::nullopt;
  return std::move(ok->manifest);
}

ManifestCache::ManifestCache(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::error_code ignored;
  std::filesystem::create_directories(dir_, ignored);
}

std::filesystem::path ManifestCache::path_of(const std::string& key) const {
  // The name is the hex form of the key's hash, so a key with slashes still names one file
  // directly in dir_.
  return dir_ / hash_chunk(bytes_of(key)).to_hex();
}

std::shared_ptr<const Manifest> ManifestCache::find(const std::string& key, std::uint64_t size, std::int64_t mtime) {
  auto matches = [&](const Manifest& m) { return m.key == key && m.size == size && m.mtime == mtime; };
  {
    std::lock_guard guard(lock_);
    if (auto it = kept_.find(key); it != kept_.end() && matches(*it->second)) return it->second;
  }
  // Read without the lock: two finds of one key may both load it, and the later copy replaces the
  // earlier one in kept_.
  auto bytes = read_file(path_of(key), MAX_MANIFEST_FILE);
  if (!bytes) return nullptr;
  std::optional<Manifest> stored = decode_manifest_file(*bytes);
  // A stored manifest for another size or time is neither used nor deleted; the next keep for the
  // key overwrites it.
  if (!stored || !matches(*stored)) return nullptr;
  auto shared = std::make_shared<const Manifest>(std::move(*stored));
  std::lock_guard guard(lock_);
  if (kept_.size() >= MAX_KEPT) kept_.clear();
  kept_[key] = shared;
  return shared;
}

std::shared_ptr<const Manifest> ManifestCache::keep(Manifest manifest) {
  (void)replace_file(path_of(manifest.key), encode_manifest_file(manifest));
  auto shared = std::make_shared<const Manifest>(std::move(manifest));
  std::lock_guard guard(lock_);
  if (kept_.size() >= MAX_KEPT) kept_.clear();
  kept_[shared->key] = shared;
  return shared;
}

}  // namespace kelvo::drive
