/*
 * Turns a Listing into the bytes of its disk file and back, and writes or reads that file.
 * encode_listing puts the home prefix, the count and each object's path, size and time after the
 * magic through BodyWriter. decode_listing reads the same fields in the same order with
 * BodyReader, so the two must change together. The file functions wrap them with replace_file and
 * read_file and turn every error into false or nothing.
 */
#include "drive/listing.h"

#include <cstring>

#include "core/wire/codec.h"
#include "drive/disk_file.h"

namespace kelvo::drive {
namespace {

constexpr std::string_view MAGIC = "KDL1";
// A listing file far larger than any account's listing is not one.
constexpr std::size_t MAX_LISTING_FILE = 1u << 30;
// The smallest encoded object: an empty path, a one-byte size and a one-byte time.
constexpr std::size_t MIN_OBJECT_BYTES = 3;

}  // namespace

std::vector<std::uint8_t> encode_listing(const Listing& listing) {
  std::vector<std::uint8_t> out(MAGIC.begin(), MAGIC.end());
  BodyWriter w(out);
  w.string(listing.home_prefix);
  w.u64(listing.objects.size());
  for (const ListedObject& o : listing.objects) {
    w.string(o.path);
    w.u64(o.size);
    w.i64(o.mtime);
  }
  return out;
}

std::expected<Listing, std::string> decode_listing(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < MAGIC.size() || std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0)
    return std::unexpected("not a listing file");
  BodyReader r(bytes.subspan(MAGIC.size()));
  auto home = r.string();
  if (!home) return std::unexpected("home prefix: " + to_string(home.error()));
  auto count = r.u64();
  if (!count) return std::unexpected("listing count: " + to_string(count.error()));
  // Each object takes at least MIN_OBJECT_BYTES, so with 30 bytes left a count above 10 is refused
  // here, before reserve allocates room for it.
  if (*count > r.remaining() / MIN_OBJECT_BYTES) return std::unexpected("listing count exceeds the file");
  Listing listing;
  listing.home_prefix = std::move(*home);
  listing.objects.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto path = r.string();
    if (!path) return std::unexpected("listed path: " + to_string(path.error()));
    auto size = r.u64();
    if (!size) return std::unexpected("listed size: " + to_string(size.error()));
    auto mtime = r.i64();
    if (!mtime) return std::unexpected("listed time: " + to_string(mtime.error()));
    listing.objects.push_back({std::move(*path), *size, *mtime});
  }
  // Trailing bytes mean the file is not what encode_listing wrote, so the whole listing is
  // refused.
  if (r.remaining() != 0) return std::unexpected("bytes after the listing");
  return listing;
}

bool write_listing_file(const std::filesystem::path& path, const Listing& listing) {
  return replace_file(path, encode_listing(listing)).has_value();
}

std::optional<Listing> read_listing_file(const std::filesystem::path& path) {
  // Any failure to read or decode gives nothing, and the reason decode_listing gave is dropped.
  auto bytes = read_file(path, MAX_LISTING_FILE);
  if (!bytes) return std::nullopt;
  auto listing = decode_listing(*bytes);
  if (!listing) return std::nullopt;
  return std::move(*listing);
}

}  // namespace kelvo::drive
