#include "drive/ahead_sender.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "core/content/chunk.h"
#include "drive/disk_file.h"

namespace kelvo::drive {
namespace {

// SEND_DEADLINE bounds one chunk's send; the connection's own timeouts usually end it sooner.
constexpr std::chrono::seconds SEND_DEADLINE{60};

// read_chunk reads the whole chunk at `offset` of `path` into `into`; false when the file no
// longer holds one there (truncated, removed or uploaded meanwhile).
bool read_chunk(const std::filesystem::path& path, std::uint64_t offset, std::span<std::uint8_t> into) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::optional<std::size_t> got = read_at(fd, offset, into);
  ::close(fd);
  return got == into.size();
}

}  // namespace

AheadSender::AheadSender(AheadSenderParts parts) : parts_(std::move(parts)) {}

AheadSender::~AheadSender() { stop(); }

void AheadSender::start() {
  std::lock_guard guard(lock_);
  if (!workers_.empty()) return;
  stopping_ = false;
  for (std::size_t i = 0; i < WORKERS; ++i) workers_.emplace_back([this] { work(); });
}

void AheadSender::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  queued_.notify_all();
  for (auto& worker : workers) worker.join();
}

void AheadSender::chunk_written(std::int64_t entry, std::uint64_t offset) {
  {
    std::lock_guard guard(lock_);
    if (stopping_ || workers_.empty() || queue_.size() >= QUEUE) return;
    queue_.push_back({entry, offset});
  }
  queued_.notify_one();
}

std::uint64_t AheadSender::bytes_sent() const {
  std::lock_guard guard(lock_);
  return bytes_sent_;
}

void AheadSender::work() {
  while (true) {
    Job job{};
    {
      std::unique_lock guard(lock_);
      queued_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    send(job);
  }
}

void AheadSender::send(const Job& job) {
  const RemoteSession session = parts_.remote.session();
  if (!session.connection) return;  // offline: the upload sends it
  const std::optional<Outbox::Entry> entry = parts_.outbox.get(job.entry);
  if (!entry || entry->account != session.account) return;  // gone, or written for another account
  SharedChunk bytes = buffers_->take(CHUNK_SIZE);
  if (!read_chunk(parts_.outbox.file_of(job.entry), job.offset, bytes->bytes())) return;
  const ChunkHash hash = hash_chunk(bytes->bytes());
  if (parts_.cache.contains(hash)) return;
  auto sent = wait_until(session.connection->put_chunk(hash, std::move(bytes)), Clock::now() + SEND_DEADLINE);
  if (!sent || !*sent) return;  // the upload will send it; its failure, if any, is the one to tell
  std::lock_guard guard(lock_);
  bytes_sent_ += CHUNK_SIZE;
}

}  // namespace kelvo::drive
