// Content helpers for end-to-end tests: seeded random bytes, local files, and a look
// at the server's chunk folder from outside (which files it holds, whether each holds what its
// name says).
//
//   auto bytes = random_bytes(CHUNK_SIZE + 10, 7);
//   write_file(dir / "a.bin", bytes);
//   for (const auto& f : chunk_files(data_dir)) EXPECT_TRUE(holds_its_name(f)) << f;
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "core/content/chunk.h"

namespace kelvo::testing {

// random_bytes returns `n` bytes drawn from a generator seeded with `seed`.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto x = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) v[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
  }
  return v;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// chunk_files lists the chunk files of a server data folder (its temporary folder excluded).
inline std::vector<std::filesystem::path> chunk_files(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> files;
  const auto root = data_dir / "chunks";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().parent_path() == root / "tmp" || it->path() == root / "tmp") continue;
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

// holds_its_name is true when the SHA-256 of the file's content is its name.
inline bool holds_its_name(const std::filesystem::path& file) {
  return hash_chunk(read_file(file)).to_hex() == file.filename().string();
}

}  // namespace kelvo::testing
