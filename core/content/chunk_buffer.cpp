#include "core/content/chunk_buffer.h"

#include <algorithm>
#include <cassert>

#include "core/content/chunk.h"

namespace kelvo {

ChunkBuffer::ChunkBuffer(std::size_t capacity)
    : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

void ChunkBuffer::resize(std::size_t size) {
  assert(size <= capacity_);
  size_ = std::min(size, capacity_);
}

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::make() {
  return std::shared_ptr<ChunkBufferPool>(new ChunkBufferPool());
}

SharedChunk ChunkBufferPool::take(std::size_t len) {
  std::unique_ptr<ChunkBuffer> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty() && free_.back()->capacity() >= len) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<ChunkBuffer>(std::max(len, CHUNK_SIZE));
  buffer->resize(len);
  // The deleter holds the pool weakly: a buffer dropped after its pool is simply freed.
  std::weak_ptr<ChunkBufferPool> home = weak_from_this();
  return SharedChunk(buffer.release(), [home](ChunkBuffer* dropped) {
    std::unique_ptr<ChunkBuffer> owned(dropped);
    if (auto pool = home.lock()) pool->give_back(std::move(owned));
  });
}

std::size_t ChunkBufferPool::kept() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

void ChunkBufferPool::give_back(std::unique_ptr<ChunkBuffer> buffer) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
}

}  // namespace kelvo
