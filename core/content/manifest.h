// Manifest: the description of a stored object, its key, size, times and ordered chunks.
//
// The client builds manifests from local files before uploading (reader.h), receives them before
// downloading and when renaming, and checks every received manifest with `validate` before it
// fetches a chunk.
//
//   Manifest m = manifest_from_bytes("home/notes.txt", mtime, bytes);
//   if (auto bad = validate(m); !bad) report(to_string(bad.error()));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/content/chunk.h"

namespace kelvo {

// MANIFEST_VERSION is the format version every manifest carries.
inline constexpr std::uint8_t MANIFEST_VERSION = 0;

// ChunkRef is one chunk of an object: its digest and the byte range it covers.
struct ChunkRef {
  ChunkHash hash;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

// Manifest fields are in declaration and wire order.
struct Manifest {
  std::uint8_t version = MANIFEST_VERSION;
  std::string key;                          // a key ending in "/" is a folder marker
  std::uint64_t size = 0;                   // object length in bytes
  std::int64_t mtime = 0;                   // seconds since 1970-01-01 00:00 UTC
  std::optional<std::string> content_type;  // set by the server only; carried over unchanged
  std::optional<std::int64_t> expires_at;   // set by the server only; carried over unchanged
  std::vector<ChunkRef> chunks;             // ascending offset order

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// ManifestError is why `validate` refused a manifest.
struct ManifestError {
  struct SizeMismatch {
    std::uint64_t size;
    std::uint64_t sum;
    friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
  };
  struct NotContiguous {
    std::uint64_t offset;
    std::uint64_t expected;
    friend bool operator==(const NotContiguous&, const NotContiguous&) = default;
  };
  struct LengthOverflow {
    friend bool operator==(const LengthOverflow&, const LengthOverflow&) = default;
  };
  std::variant<SizeMismatch, NotContiguous, LengthOverflow> kind;

  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

// to_string gives the error's text, e.g. "manifest size 16 does not match chunk lengths sum 15".
std::string to_string(const ManifestError& error);

// validate checks that the chunks start at 0, follow one another without gap or overlap, and
// that their lengths add up, without overflow, to `size`. It looks at nothing else: not the
// version, key, times, hashes, nor whether a length exceeds CHUNK_SIZE.
[[nodiscard]] std::expected<void, ManifestError> validate(const Manifest& manifest);

// chunk_refs_of cuts in-memory content into CHUNK_SIZE pieces (the last holds the remainder)
// and hashes each; empty content has no chunks.
std::vector<ChunkRef> chunk_refs_of(std::span<const std::uint8_t> content);

// manifest_from_bytes builds the manifest of in-memory content: version 0, the given key and
// mtime, size = content length, no content type or expiry. Folder markers use it with empty
// content.
Manifest manifest_from_bytes(std::string key, std::int64_t mtime, std::span<const std::uint8_t> content);

}  // namespace kelvo
