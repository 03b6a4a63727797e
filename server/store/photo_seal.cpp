/*
 * Holds one XChaCha20-Poly1305 key, read from a key file or created there by PhotoSeal::open, and
 * seals values with it. seal and unseal handle photo bits through seal_bytes and unseal_bytes.
 * Those lay each value out as a random nonce followed by ciphertext and tag, with the caller's
 * context as associated data, so a value opens only under the same key and context. The key is
 * zeroed when the seal is destroyed.
 */
#include "server/store/photo_seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "server/store/durable_file.h"

namespace kelvo::server {
namespace {

constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// This is the one length unseal accepts: the 24-byte nonce, the photo bits, then the 16-byte tag.
constexpr std::size_t SEALED_BYTES = NONCE_BYTES + std::tuple_size_v<PhotoBits> + TAG_BYTES;

static_assert(PhotoSeal::KEY_BYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// read_key reads the whole key file into `key`; false when it does not exist.
std::expected<bool, StoreError> read_key(const std::filesystem::path& file,
                                         std::array<std::uint8_t, PhotoSeal::KEY_BYTES>& key) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file leads to a new key; any other failure to open is an error, so an
    // unreadable key is never overwritten.
    if (errno == ENOENT) return false;
    return std::unexpected(file_error("open", file));
  }
  // One byte more than a key: a longer file is as wrong as a shorter one.
  std::array<std::uint8_t, PhotoSeal::KEY_BYTES + 1> buffer{};
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      StoreError error = file_error("read", file);
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::copy_n(buffer.begin(), PhotoSeal::KEY_BYTES, key.begin());
  sodium_memzero(buffer.data(), buffer.size());
  // Only exactly 32 bytes pass: a 31-byte file ends with got 31, and a 40-byte file stops when the
  // 33-byte buffer fills, with got 33.
  if (got != PhotoSeal::KEY_BYTES)
    return std::unexpected(internal_error("photo key " + file.string() + " holds " + std::to_string(got) +
                                          " bytes instead of " + std::to_string(PhotoSeal::KEY_BYTES)));
  return true;
}

}  // namespace

std::expected<std::unique_ptr<PhotoSeal>, StoreError> PhotoSeal::open(const std::filesystem::path& key_file) {
  std::unique_ptr<PhotoSeal> seal(new PhotoSeal());
  auto found = read_key(key_file, seal->key_);
  if (!found) return std::unexpected(found.error());
  if (*found) return seal;
  // This is reached only when the file is missing, and a failure to write it is returned, so no
  // value is sealed under a key that was not stored.
  crypto_aead_xchacha20poly1305_ietf_keygen(seal->key_.data());
  if (auto written = write_file_durably(key_file.parent_path(), key_file, seal->key_); !written)
    return std::unexpected(written.error());
  return seal;
}

PhotoSeal::~PhotoSeal() { sodium_memzero(key_.data(), key_.size()); }

std::vector<std::uint8_t> PhotoSeal::seal(const PhotoBits& bits, std::string_view account) const {
  return seal_bytes(bits, account);
}

std::optional<PhotoBits> PhotoSeal::unseal(std::span<const std::uint8_t> sealed, std::string_view account) const {
  if (sealed.size() != SEALED_BYTES) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> opened = unseal_bytes(sealed, account);
  if (!opened || opened->size() != PhotoBits{}.size()) return std::nullopt;
  PhotoBits bits{};
  std::copy(opened->begin(), opened->end(), bits.begin());
  return bits;
}

std::vector<std::uint8_t> PhotoSeal::seal_bytes(std::span<const std::uint8_t> secret, std::string_view context) const {
  std::vector<std::uint8_t> sealed(NONCE_BYTES + secret.size() + TAG_BYTES);
  // The nonce bytes are written at the front and are also passed below as the nonce argument.
  randombytes_buf(sealed.data(), NONCE_BYTES);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + NONCE_BYTES, &written, secret.data(), secret.size(),
                                             bytes_of(context), context.size(), nullptr, sealed.data(), key_.data());
  return sealed;
}

std::optional<std::vector<std::uint8_t>> PhotoSeal::unseal_bytes(std::span<const std::uint8_t> sealed,
                                                                 std::string_view context) const {
  // Shorter than nonce and tag together cannot hold a value, and the subtraction below needs at
  // least that many bytes.
  if (sealed.size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
  std::vector<std::uint8_t> secret(sealed.size() - NONCE_BYTES - TAG_BYTES);
  unsigned long long opened = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      secret.data(), &opened, nullptr, sealed.data() + NONCE_BYTES, sealed.size() - NONCE_BYTES, bytes_of(context),
      context.size(), sealed.data(), key_.data());
  // A nonzero result means the tag did not verify for this key, nonce and context, so the partly
  // written buffer is dropped.
  if (rc != 0 || opened != secret.size()) return std::nullopt;
  return secret;
}

}  // namespace kelvo::server
