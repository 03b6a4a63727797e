#include "core/content/reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/content/chunk_buffer.h"

namespace kelvo {
namespace {

// fill reads into `buffer` until it is full or the file ends; it returns the bytes held.
std::expected<std::size_t, ReadError> fill(int fd, std::span<std::uint8_t> buffer) {
  std::size_t held = 0;
  while (held < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return std::unexpected(ReadError{code, std::strerror(code)});
    }
    held += static_cast<std::size_t>(n);
  }
  return held;
}

// hashing_threads is how many threads hash while the file is read: one per core, a few at most.
std::size_t hashing_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// HashRing hashes chunks on worker threads while its caller reads the next ones. The chunks go
// into a ring of buffers, one more than there are workers, so reading never waits for a buffer
// while every worker is busy, and memory stays a handful of chunks whatever the file size. Slots
// are reused in order, so the hashes come out in file order.
class HashRing {
 public:
  // HashRing starts with `first` as the buffer of chunk 0.
  HashRing(std::size_t workers, std::unique_ptr<ChunkBuffer> first) : slots_(workers + 1) {
    slots_[0].buffer = std::move(first);
    for (auto& slot : slots_)
      if (!slot.buffer) slot.buffer = std::make_unique<ChunkBuffer>(CHUNK_SIZE);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }

  ~HashRing() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
  }

  // next_buffer waits until the slot of chunk `index` is free and returns its buffer, filled to
  // capacity; a chunk hashed there before is appended to `chunks` first.
  std::span<std::uint8_t> next_buffer(std::size_t index, std::vector<ChunkRef>& chunks) {
    Slot& slot = slots_[index % slots_.size()];
    collect(slot, chunks);
    slot.buffer->resize(CHUNK_SIZE);
    return slot.buffer->bytes();
  }

  // submit hands the chunk just read into the buffer of chunk `index` to the workers.
  void submit(std::size_t index, std::uint64_t offset, std::size_t len) {
    Slot& slot = slots_[index % slots_.size()];
    slot.buffer->resize(len);
    slot.offset = offset;
    {
      std::lock_guard lock(mutex_);
      slot.state = State::Queued;
      queue_.push_back(&slot);
    }
    work_ready_.notify_one();
  }

  // finish appends every chunk still in the ring to `chunks`, in file order, from chunk `next`
  // (the one that would come after the last submitted).
  void finish(std::size_t next, std::vector<ChunkRef>& chunks) {
    for (std::size_t i = 0; i < slots_.size(); ++i) collect(slots_[(next + i) % slots_.size()], chunks);
  }

 private:
  enum class State { Free, Queued, Hashed };
  struct Slot {
    std::unique_ptr<ChunkBuffer> buffer;
    std::uint64_t offset = 0;
    ChunkHash hash{};
    State state = State::Free;
  };

  void collect(Slot& slot, std::vector<ChunkRef>& chunks) {
    std::unique_lock lock(mutex_);
    if (slot.state == State::Free) return;
    hashed_.wait(lock, [&] { return slot.state == State::Hashed; });
    chunks.push_back({slot.hash, slot.offset, slot.buffer->size()});
    slot.state = State::Free;
  }

  void work() {
    for (;;) {
      Slot* slot;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        slot = queue_.front();
        queue_.pop_front();
      }
      const ChunkHash hash = hash_chunk(slot->buffer->bytes());
      {
        std::lock_guard lock(mutex_);
        slot->hash = hash;
        slot->state = State::Hashed;
      }
      hashed_.notify_all();
    }
  }

  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable hashed_;
  std::deque<Slot*> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest is destroyed
};

}  // namespace

std::expected<Manifest, ReadError> manifest_from_reader(std::string key, std::int64_t mtime, int fd) {
  Manifest m;
  m.key = std::move(key);
  m.mtime = mtime;

  // A file of one chunk is hashed here: threads would only cost their start.
  auto first = std::make_unique<ChunkBuffer>(CHUNK_SIZE);
  first->resize(CHUNK_SIZE);
  auto held = fill(fd, first->bytes());
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held < CHUNK_SIZE) {
    if (*held > 0) m.chunks.push_back({hash_chunk(first->bytes().first(*held)), 0, *held});
    m.size = *held;
    return m;
  }

  HashRing ring(hashing_threads(), std::move(first));
  std::size_t index = 0;
  std::span<std::uint8_t> buffer;
  for (;;) {
    ring.submit(index++, m.size, *held);
    m.size += *held;
    if (*held < CHUNK_SIZE) break;
    buffer = ring.next_buffer(index, m.chunks);
    held = fill(fd, buffer);
    if (!held) return std::unexpected(std::move(held.error()));
    if (*held == 0) break;
  }
  ring.finish(index, m.chunks);
  return m;
}

}  // namespace kelvo
