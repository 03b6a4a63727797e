// AheadSender: sends the chunks of a file while it is still being written, so the upload after
// its close finds the server holding them and has little left to send.
//
// A writer that goes forward from the start of an empty file tells the sender each time it has
// written a whole chunk. The sender reads that chunk back from the staging file (from the page
// cache, on threads of its own), hashes it and sends it. This is only a head start: the upload
// still builds its manifest from the file as it is at the close, so a chunk sent ahead that was
// overwritten afterwards is merely a chunk the upload does not name (the server collects it).
// Nothing waits for the sender: when it has more than a few chunks to send, or the drive is
// offline, the chunk is left to the upload. Chunks the read cache holds (content the server
// gave us, or a save of unchanged content) are not sent ahead: the server most likely has them.
//
//   AheadSender ahead({.remote = remote, .outbox = outbox, .cache = cache});
//   ahead.start();
//   ahead.chunk_written(entry_id, 8 * CHUNK_SIZE);   // from a write of the staging file
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/content/chunk_buffer.h"
#include "drive/chunk_cache.h"
#include "drive/drive_remote.h"
#include "drive/outbox.h"

namespace kelvo::drive {

struct AheadSenderParts {
  DriveRemote& remote;
  Outbox& outbox;
  ChunkCache& cache;
};

class AheadSender {
 public:
  explicit AheadSender(AheadSenderParts parts);
  ~AheadSender();
  AheadSender(const AheadSender&) = delete;
  AheadSender& operator=(const AheadSender&) = delete;

  void start();
  void stop();

  // chunk_written says the chunk at `offset` (a multiple of CHUNK_SIZE) of the staged file
  // `entry` is complete. It never blocks: a chunk that finds the queue full is dropped.
  void chunk_written(std::int64_t entry, std::uint64_t offset);

  // bytes_sent is what the server acknowledged of the chunks sent ahead.
  std::uint64_t bytes_sent() const;

 private:
  // WORKERS read, hash and send side by side; at most QUEUE chunks wait for them.
  static constexpr std::size_t WORKERS = 2;
  static constexpr std::size_t QUEUE = 8;

  struct Job {
    std::int64_t entry;
    std::uint64_t offset;
  };

  void work();
  void send(const Job& job);

  AheadSenderParts parts_;
  mutable std::mutex lock_;
  std::condition_variable queued_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::uint64_t bytes_sent_ = 0;
  // One buffer per worker, reused: a chunk's pages are not faulted in again for every chunk.
  std::shared_ptr<ChunkBufferPool> buffers_ = ChunkBufferPool::make(WORKERS);
  std::vector<std::thread> workers_;
};

}  // namespace kelvo::drive
