// ChunkBufferPool: buffers come back for reuse, up to what the pool keeps, from any thread and
// even after the pool is gone.
#include "core/content/chunk_buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/content/chunk.h"

namespace kelvo {
namespace {

TEST(ChunkBufferPool, ReusesReturnedBuffers) {
  auto pool = ChunkBufferPool::make();
  const std::uint8_t* first_data;
  {
    SharedChunk chunk = pool->take(100);
    EXPECT_EQ(chunk->size(), 100u);
    EXPECT_GE(chunk->capacity(), CHUNK_SIZE);
    first_data = chunk->bytes().data();
    chunk->bytes()[99] = 7;
  }
  EXPECT_EQ(pool->kept(), 1u);
  SharedChunk again = pool->take(CHUNK_SIZE);
  EXPECT_EQ(again->bytes().data(), first_data);
  EXPECT_EQ(again->size(), CHUNK_SIZE);
  EXPECT_EQ(pool->kept(), 0u);
}

TEST(ChunkBufferPool, KeepsAtMostItsLimitAndOutlivesNothing) {
  auto pool = ChunkBufferPool::make(2);
  {
    std::vector<SharedChunk> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool->take(10));
    // Returned from another thread, as the network thread does once bytes are acknowledged.
    std::thread([&held] { held.clear(); }).join();
  }
  EXPECT_EQ(pool->kept(), 2u);

  SharedChunk survivor = pool->take(10);
  pool.reset();
  survivor->bytes()[0] = 1;  // still usable; freed when dropped, with no pool to go back to
  survivor.reset();
}

TEST(ChunkBufferPool, LargerThanAChunkIsAFreshBuffer) {
  auto pool = ChunkBufferPool::make();
  pool->take(10).reset();
  SharedChunk big = pool->take(CHUNK_SIZE + 1);
  EXPECT_EQ(big->size(), CHUNK_SIZE + 1);
  EXPECT_EQ(pool->kept(), 1u);
}

}  // namespace
}  // namespace kelvo
