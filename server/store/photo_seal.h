// PhotoSeal: recovery-photo hashes sealed at rest with a key of the server's own.
//
// A photo hash is a credential: whoever presents one close enough signs in as its account. The
// database therefore keeps it only sealed, with XChaCha20-Poly1305 under a random nonce per value
// and the account's name as associated data (a sealed value copied into another account's row
// does not open). The 256-bit key lives beside the database in the data folder's "photo.key"
// (mode 0600), made at the first open: a copy of meta.db alone reveals no photo hash. The same
// key seals the ids of share links, which their owner may copy again but a copy of the database
// must not open.
//
//   auto seal = PhotoSeal::open(dir / "photo.key");
//   std::vector<std::uint8_t> sealed = (*seal)->seal(bits, "ada");
//   std::optional<PhotoBits> again = (*seal)->unseal(sealed, "ada");   // nothing if tampered with
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/store/recovery_photo.h"
#include "server/store/store_error.h"

namespace kelvo::server {

class PhotoSeal {
 public:
  static constexpr std::size_t KEY_BYTES = 32;

  // open reads the key file, creating it durably with a new random key when it is missing.
  // Errors: Internal when it cannot be read or written, or holds other than 32 bytes (a damaged
  // key is never replaced, since every registered photo depends on it); InsufficientStorage when
  // there is no room to create it.
  [[nodiscard]] static std::expected<std::unique_ptr<PhotoSeal>, StoreError> open(
      const std::filesystem::path& key_file);

  PhotoSeal(const PhotoSeal&) = delete;
  PhotoSeal& operator=(const PhotoSeal&) = delete;
  ~PhotoSeal();

  // seal returns the sealed form of `bits` for `account`: nonce, then ciphertext and tag.
  std::vector<std::uint8_t> seal(const PhotoBits& bits, std::string_view account) const;

  // unseal returns the bits sealed for `account`, or nothing when `sealed` was made for another
  // account, under another key, or altered.
  std::optional<PhotoBits> unseal(std::span<const std::uint8_t> sealed, std::string_view account) const;

  // seal_bytes and unseal_bytes do the same for other secrets the server must give back to their
  // owner (a share link's id), bound to `context` (say "link:" and the account's name) as
  // associated data.
  std::vector<std::uint8_t> seal_bytes(std::span<const std::uint8_t> secret, std::string_view context) const;
  std::optional<std::vector<std::uint8_t>> unseal_bytes(std::span<const std::uint8_t> sealed,
                                                        std::string_view context) const;

 private:
  PhotoSeal() = default;
  std::array<std::uint8_t, KEY_BYTES> key_{};
};

}  // namespace kelvo::server
