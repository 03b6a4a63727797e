// Listing: what the server holds below the account's home, as the drive last saw it.
//
// The drive shows the account's files from one listing of the whole home: every key below the
// home prefix with its size and time, fetched as a list and one pipelined batch of stats (never a
// request per `stat` of the file system). The last listing is kept on disk, so the drive can show
// the account while the server cannot be reached, even right after a restart.
//
//   auto listing = wait_until(fetch_listing(connection, "alice/"), deadline);   // drive_remote.h
//   if (listing) write_listing_file(cache_dir / "listing", *listing);
//   auto last = read_listing_file(cache_dir / "listing");   // nothing when missing or damaged
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvo::drive {

// ListedObject is one key below the home: `path` is the key without the home prefix, so a folder
// marker's path ends in "/".
struct ListedObject {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  friend bool operator==(const ListedObject&, const ListedObject&) = default;
};

struct Listing {
  // home_prefix is the prefix the paths were listed under ("alice/").
  std::string home_prefix;
  std::vector<ListedObject> objects;
  friend bool operator==(const Listing&, const Listing&) = default;
};

// encode_listing and decode_listing are the listing file's bytes: "KDL1", the home prefix, the
// object count, then each object's path, size and time in the message body encoding. decode_listing refuses anything
// else with a text saying why.
std::vector<std::uint8_t> encode_listing(const Listing& listing);
std::expected<Listing, std::string> decode_listing(std::span<const std::uint8_t> bytes);

// write_listing_file replaces `path` atomically with the encoded listing; false when it cannot.
bool write_listing_file(const std::filesystem::path& path, const Listing& listing);
// read_listing_file reads a listing file; nothing when it is missing, unreadable or damaged.
std::optional<Listing> read_listing_file(const std::filesystem::path& path);

}  // namespace kelvo::drive
