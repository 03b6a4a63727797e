/*
 * Keeps chunks on disk, one file per hash, in a subfolder named by the hash's first two hex
 * digits. An in-memory index (entries_), a recency list (uses_, most recent first) and a byte
 * total share one mutex. The constructor rebuilds them from the folder through scan, then evicts
 * down to the limit. open and read touch a chunk and check its size, and check the content of a
 * chunk not yet trusted, dropping a bad file. store writes through replace_file and evicts.
 * close_clean flushes the file system and leaves a marker that lets the next scan trust the files
 * written before it.
 */
#include "drive/chunk_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "drive/disk_file.h"

namespace kelvo::drive {
namespace {

// CLEAN_MARKER is the file a clean close leaves; its time says up to when the files were flushed.
constexpr char CLEAN_MARKER[] = ".clean";

// Accepts only lowercase hex of exactly twice the digest size; any other file name is not taken as
// a chunk. For example, the pair "0a" gives 0 × 16 + 10 = 10.
std::optional<ChunkHash> hash_from_hex(const std::string& text) {
  if (text.size() != ChunkHash::SIZE * 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ChunkHash hash;
  for (std::size_t i = 0; i < ChunkHash::SIZE; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    hash.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return hash;
}

}  // namespace

std::size_t ChunkHashHasher::operator()(const ChunkHash& h) const noexcept {
  std::size_t v;
  // Uses the first sizeof(std::size_t) bytes of the digest, 8 on a 64-bit platform.
  std::memcpy(&v, h.bytes.data(), sizeof v);  // a digest's bytes are already uniformly spread
  return v;
}

ChunkCache::ChunkCache(std::filesystem::path dir, std::uint64_t limit) : dir_(std::move(dir)), limit_(limit) {
  std::error_code ignored;
  // A failure here is not reported; scan then finds nothing, and later writes fail.
  std::filesystem::create_directories(dir_, ignored);
  scan();
  // Files from an earlier run may exceed a limit set lower this time.
  evict();
}

std::filesystem::path ChunkCache::path_of(const ChunkHash& hash) const {
  const std::string hex = hash.to_hex();
  // The first two hex digits name the subfolder, spreading files over at most 256 folders.
  return dir_ / hex.substr(0, 2) / hex;
}

void ChunkCache::scan() {
  struct Found {
    ChunkHash hash;
    std::uint64_t size;
    std::int64_t used;
    bool trusted;
  };
  std::vector<Found> found;
  // Files written before the last clean close reached the disk whole; the marker is used once.
  struct stat marker {};
  const std::filesystem::path marker_path = dir_ / CLEAN_MARKER;
  const bool clean = ::stat(marker_path.c_str(), &marker) == 0;
  ::unlink(marker_path.c_str());
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const std::string name = it->path().filename().string();
    // Files is_temporary_name accepts are removed rather than indexed.
    if (is_temporary_name(name)) {
      std::filesystem::remove(it->path(), error);
      continue;
    }
    struct stat st {};
    const std::optional<ChunkHash> hash = hash_from_hex(name);
    if (!hash || ::stat(it->path().c_str(), &st) != 0) continue;
    const bool trusted =
        clean && (st.st_mtim.tv_sec < marker.st_mtim.tv_sec ||
                  (st.st_mtim.tv_sec == marker.st_mtim.tv_sec && st.st_mtim.tv_nsec <= marker.st_mtim.tv_nsec));
    found.push_back({*hash, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, trusted});
  }
  // Newest first, so appending in this order puts the oldest file at the back of uses_, where
  // evict begins.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used > b.used; });
  std::lock_guard guard(lock_);
  for (const Found& f : found) {
    uses_.push_back(f.hash);
    entries_[f.hash] = Entry{f.size, f.trusted, std::prev(uses_.end())};
    bytes_ += f.size;
  }
}

bool ChunkCache::contains(const ChunkHash& hash) const {
  std::lock_guard guard(lock_);
  return entries_.contains(hash);
}

std::optional<int> ChunkCache::open(const ChunkHash& hash) {
  bool verified = false;
  std::uint64_t size = 0;
  {
    std::lock_guard guard(lock_);
    auto it = entries_.find(hash);
    if (it == entries_.end()) return std::nullopt;
    // Touched before the check, so a chunk in use moves to the front even when its file then turns
    // out bad.
    touch(it->second);
    verified = it->second.verified;
    size = it->second.size;
  }
  const std::filesystem::path path = path_of(hash);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A file whose size differs from the indexed size is treated as damaged without reading it.
  bool whole = fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
  if (whole && !verified) {
    std::vector<std::uint8_t> bytes(size);
    // Content is checked against the hash once; after that the entry is marked verified and later
    // opens skip the read.
    whole = read_at(fd, 0, bytes) == size && verify_chunk(hash, bytes);
  }
  std::lock_guard guard(lock_);
  if (!whole) {
    if (fd >= 0) ::close(fd);
    // A bad or missing file is forgotten and unlinked, so the caller fetches the chunk again.
    drop(hash);
    ::unlink(path.c_str());
    return std::nullopt;
  }
  if (auto it = entries_.find(hash); it != entries_.end()) it->second.verified = true;
  // The caller owns the descriptor and must close it.
  return fd;
}

std::optional<std::size_t> ChunkCache::read(const ChunkHash& hash, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::optional<int> fd = open(hash);
  if (!fd) return std::nullopt;
  const std::optional<std::size_t> n = read_at(*fd, offset, out);
  ::close(*fd);
  return n;
}

bool ChunkCache::store(const ChunkHash& hash, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard guard(lock_);
    // A chunk already held is only touched; its file is not written again.
    if (auto it = entries_.find(hash); it != entries_.end()) {
      touch(it->second);
      return true;
    }
  }
  const std::filesystem::path path = path_of(hash);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  if (!replace_file(path, bytes)) return false;
  std::lock_guard guard(lock_);
  // Checked again because another store of the same hash may have finished while the file was
  // being written.
  if (!entries_.contains(hash)) {
    uses_.push_front(hash);
    // Written by this process, so its content is trusted at once.
    entries_[hash] = Entry{bytes.size(), true, uses_.begin()};
    bytes_ += bytes.size();
  }
  evict();
  return true;
}

void ChunkCache::close_clean() {
  std::lock_guard guard(lock_);
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  // The marker is written only after syncfs succeeds, so it never claims files that are not yet on
  // disk.
  const bool flushed = ::syncfs(dir) == 0;
  ::close(dir);
  if (flushed) (void)replace_file(dir_ / CLEAN_MARKER, {}, {.durable = true});
}

void ChunkCache::set_pinned(ChunkHashSet pinned) {
  std::lock_guard guard(lock_);
  pinned_ = std::move(pinned);
  // Chunks just unpinned may be evicted at once if the cache is over its limit.
  evict();
}

std::uint64_t ChunkCache::cached_bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

std::size_t ChunkCache::chunk_count() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void ChunkCache::touch(Entry& entry) {
  // splice moves the node without invalidating the iterators the entries hold.
  uses_.splice(uses_.begin(), uses_, entry.use);
  entry.use = uses_.begin();
}

// evict removes least recently used chunks, skipping pinned ones, until the cache fits its limit.
// Called with the lock held.
void ChunkCache::evict() {
  auto it = uses_.end();
  while (bytes_ > limit_ && it != uses_.begin()) {
    --it;
    // Pinned chunks are passed over; when only pinned chunks remain, the loop stops at the front
    // with the cache still over its limit.
    if (pinned_.contains(*it)) continue;
    const ChunkHash hash = *it;
    it = std::next(it);  // stays valid: drop erases the element before it
    ::unlink(path_of(hash).c_str());
    drop(hash);
  }
}

// drop forgets a chunk; called with the lock held.
void ChunkCache::drop(const ChunkHash& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return;
  // A hash not in the index is ignored; otherwise its size comes off the byte total and it leaves
  // both the list and the map.
  bytes_ -= it->second.size;
  uses_.erase(it->second.use);
  entries_.erase(it);
}

}  // namespace kelvo::drive
