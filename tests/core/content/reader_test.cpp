#include "core/content/reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// A temporary file holding `content`, open for reading at offset 0.
struct TempFile {
  explicit TempFile(const std::vector<std::uint8_t>& content) {
    FILE* f = std::tmpfile();
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
    std::fflush(f);
    fd = ::dup(fileno(f));
    std::fclose(f);
    ::lseek(fd, 0, SEEK_SET);
  }
  ~TempFile() { ::close(fd); }
  int fd;
};

TEST(ManifestFromReader, MatchesInMemoryCutting) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE,
                           11 * CHUNK_SIZE + 5}) {  // the last: more chunks than the hashing ring holds
    const auto content = pattern(size);
    TempFile file(content);
    auto m = manifest_from_reader("k", 7, file.fd);
    ASSERT_TRUE(m.has_value()) << size;
    EXPECT_EQ(*m, manifest_from_bytes("k", 7, content)) << size;
  }
}

TEST(ManifestFromReader, StartsAtTheCurrentPosition) {
  const auto content = pattern(1000);
  TempFile file(content);
  ::lseek(file.fd, 100, SEEK_SET);
  auto m = manifest_from_reader("k", 0, file.fd);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, manifest_from_bytes("k", 0, std::span(content).subspan(100)));
}

// Reads that arrive a byte at a time cut the content exactly as one large read would.
TEST(ManifestFromReader, BoundariesIndependentOfReadSizes) {
  const auto content = pattern(CHUNK_SIZE + 5000);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread writer([&] {
    // Small, uneven writes make the reader see short reads at many positions.
    std::size_t sent = 0, step = 1;
    while (sent < content.size()) {
      std::size_t n = std::min(step, content.size() - sent);
      sent += static_cast<std::size_t>(::write(fds[1], content.data() + sent, n));
      step = step % 9000 + 1;
    }
    ::close(fds[1]);
  });
  auto m = manifest_from_reader("k", 0, fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, manifest_from_bytes("k", 0, content));
}

TEST(ManifestFromReader, ReadErrorReturnsNoManifest) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto m = manifest_from_reader("k", 0, fd);
  ::close(fd);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code, EISDIR);
  EXPECT_EQ(m.error().text, "Is a directory");
}

}  // namespace
}  // namespace kelvo
