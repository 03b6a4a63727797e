// ManifestCache: the manifests of the files the drive opened, in memory and on disk.
//
// A manifest says which chunks make a file. It is kept under its key together with the size and
// time the listing gave the file, and found again only while the listing still says the same:
// a file changed on the server has a new size or time, so its old manifest is not used. The disk
// copy (one file per key, named by the key's SHA-256) lets a cached file open while the server is
// unreachable, also after a restart.
//
//   if (auto m = manifests.find(key, node.size, node.mtime)) return m;
//   manifests.keep(fetched);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/content/manifest.h"

namespace kelvo::drive {

class ManifestCache {
 public:
  explicit ManifestCache(std::filesystem::path dir);

  // find is the manifest kept for `key` when its size and time are these; otherwise null.
  std::shared_ptr<const Manifest> find(const std::string& key, std::uint64_t size, std::int64_t mtime);
  // keep remembers a manifest the server sent (checked by the caller) under its key.
  std::shared_ptr<const Manifest> keep(Manifest manifest);

 private:
  std::filesystem::path path_of(const std::string& key) const;

  const std::filesystem::path dir_;
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<const Manifest>> kept_;
};

// encode_manifest_file and decode_manifest_file are a manifest file's bytes: the manifest as a
// ManifestOk message body. Decoding refuses trailing bytes and a manifest that fails validate().
std::vector<std::uint8_t> encode_manifest_file(const Manifest& manifest);
std::optional<Manifest> decode_manifest_file(std::span<const std::uint8_t> bytes);

}  // namespace kelvo::drive
