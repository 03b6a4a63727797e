/*
 * Keeps the set of pinned paths in memory and in a file of its own. The constructor loads the file
 * once, and set writes the whole changed set before memory takes it. Each member function takes
 * lock_, and version_ rises only after a change reaches the file.
 */
#include "drive/pins.h"

#include <cstring>

#include "core/wire/codec.h"
#include "drive/disk_file.h"

namespace kelvo::drive {
namespace {

constexpr std::string_view MAGIC = "KDP1";
// 16 MiB cap on the pins file read at start.
constexpr std::size_t MAX_PINS_FILE = 16u << 20;

}  // namespace

std::vector<std::uint8_t> encode_pins(const std::set<std::string, std::less<>>& paths) {
  std::vector<std::uint8_t> out(MAGIC.begin(), MAGIC.end());
  BodyWriter w(out);
  w.u64(paths.size());
  for (const std::string& path : paths) w.string(path);
  return out;
}

std::optional<std::set<std::string, std::less<>>> decode_pins(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < MAGIC.size() || std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0) return std::nullopt;
  BodyReader r(bytes.subspan(MAGIC.size()));
  auto count = r.u64();
  // A count above the bytes left is refused before the loop runs.
  if (!count || *count > r.remaining()) return std::nullopt;
  std::set<std::string, std::less<>> paths;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto path = r.string();
    if (!path) return std::nullopt;
    paths.insert(std::move(*path));
  }
  // Trailing bytes make the whole file invalid, so only exact encodings decode.
  if (r.remaining() != 0) return std::nullopt;
  return paths;
}

Pins::Pins(std::filesystem::path file) : file_(std::move(file)) {
  if (auto bytes = read_file(file_, MAX_PINS_FILE)) {
    if (auto paths = decode_pins(*bytes)) pinned_ = std::move(*paths);
  }
}

std::expected<void, std::string> Pins::set(const std::string& path, bool pinned) {
  std::lock_guard guard(lock_);
  // Work on a copy so that a failed write leaves pinned_ and version_ matching the file.
  auto changed = pinned_;
  if (pinned) {
    changed.insert(path);
  } else {
    changed.erase(path);
  }
  // Pinning a path already pinned, or unpinning one not pinned, writes nothing and keeps the
  // version.
  if (changed == pinned_) return {};
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  if (auto written = replace_file(file_, encode_pins(changed), {.durable = true}); !written) return written;
  pinned_ = std::move(changed);
  ++version_;
  return {};
}

// "Photos/2024/a.jpg" checks itself, then "Photos/2024", then "Photos"; the whole drive, "", is
// never reached by the loop, hence the check before it.
bool Pins::covers(std::string_view path) const {
  std::lock_guard guard(lock_);
  if (pinned_.contains("")) return true;
  while (true) {
    if (pinned_.contains(path)) return true;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    path = path.substr(0, slash);
  }
}

bool Pins::empty() const {
  std::lock_guard guard(lock_);
  return pinned_.empty();
}

std::vector<std::string> Pins::paths() const {
  std::lock_guard guard(lock_);
  return {pinned_.begin(), pinned_.end()};
}

std::uint64_t Pins::version() const {
  std::lock_guard guard(lock_);
  return version_;
}

}  // namespace kelvo::drive
