// ChunkBuffer and ChunkBufferPool: chunk-sized buffers that are reused and never zero-filled.
//
// A transfer moves the same few megabytes through memory over and over. A fresh zero-filled
// vector per chunk costs a memset and a page fault for every page of it; a pool hands out
// buffers that already have their pages, with contents undefined until written. A buffer goes
// back to its pool when its last holder drops it, from any thread (the network thread may hold
// one until the peer acknowledged its bytes); what the pool keeps is freed with the pool.
//
//   auto pool = ChunkBufferPool::make();
//   SharedChunk chunk = pool->take(len);      // len bytes, contents undefined
//   fill(chunk->bytes());
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kelvo {

// ChunkBuffer is an uninitialised byte buffer of a fixed capacity and a variable size.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::size_t capacity);
  ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // resize sets the size; bytes beyond the old size are undefined. `size` must not exceed the capacity.
  void resize(std::size_t size);

 private:
  std::uint8_t* data_;
  std::size_t capacity_;
  bool mapped_;  // data_ is a mapping of its own, not heap memory
  std::size_t size_ = 0;
};

// SharedChunk is a buffer taken from a pool; dropping the last copy returns it.
using SharedChunk = std::shared_ptr<ChunkBuffer>;

class ChunkBufferPool : public std::enable_shared_from_this<ChunkBufferPool> {
 public:
  // make creates a pool that keeps at most `keep` free buffers; more are freed when returned.
  static std::shared_ptr<ChunkBufferPool> make(std::size_t keep = std::numeric_limits<std::size_t>::max());

  // take returns a buffer of `len` bytes (contents undefined): a kept one when one is free and
  // large enough, a new one of at least CHUNK_SIZE bytes otherwise. Thread-safe.
  SharedChunk take(std::size_t len);

  // kept is how many free buffers the pool holds.
  std::size_t kept() const;

 private:
  explicit ChunkBufferPool(std::size_t keep) : keep_(keep) {}
  void give_back(std::unique_ptr<ChunkBuffer> buffer);

  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ChunkBuffer>> free_;
};

}  // namespace kelvo
