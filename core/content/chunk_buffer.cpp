#include "core/content/chunk_buffer.h"

#include <algorithm>
#include <cassert>

#include <sys/mman.h>

#include "core/content/chunk.h"

namespace kelvo {

namespace {

// map_populated maps `capacity` bytes with their pages already in place: one call instead of a
// page fault per page as the buffer is first written, which costs far more, above all in a
// virtual machine. Nothing when the mapping fails.
std::uint8_t* map_populated(std::size_t capacity) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

}  // namespace

ChunkBuffer::ChunkBuffer(std::size_t capacity) : data_(map_populated(capacity)), capacity_(capacity), mapped_(true) {
  if (data_ == nullptr) {
    data_ = new std::uint8_t[capacity];
    mapped_ = false;
  }
}

ChunkBuffer::~ChunkBuffer() {
  if (mapped_)
    ::munmap(data_, capacity_);
  else
    delete[] data_;
}

void ChunkBuffer::resize(std::size_t size) {
  assert(size <= capacity_);
  size_ = std::min(size, capacity_);
}

std::shared_ptr<ChunkBufferPool> ChunkBufferPool::make(std::size_t keep) {
  return std::shared_ptr<ChunkBufferPool>(new ChunkBufferPool(keep));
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
  if (free_.size() < keep_) free_.push_back(std::move(buffer));
}

}  // namespace kelvo
