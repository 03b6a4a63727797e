// Cutting a file into chunks and building its manifest.
//
// The file is read once, sequentially, from its current position to its end, into a small ring of
// reusable CHUNK_SIZE buffers, while one thread per core hashes the chunks already read. A buffer
// is filled until it is full or the file ends, so chunk boundaries depend only on byte positions,
// never on how the reads happened to split the data.
//
//   auto m = manifest_from_reader("home/a.bin", mtime, fd);
//   if (!m) fail(m.error().text);
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/content/manifest.h"

namespace kelvo {

// ReadError is an operating-system failure while reading: the call and errno's text.
struct ReadError {
  int code = 0;      // errno
  std::string text;  // strerror(code)
};

// manifest_from_reader cuts the open file descriptor `fd`, read from its current position to its
// end, into chunks. A read error ends the whole operation: no manifest is returned. Memory use is
// one chunk buffer per core plus one, whatever the file size; a file of one chunk is hashed on the
// calling thread alone. It blocks: call it off the network and UI threads.
[[nodiscard]] std::expected<Manifest, ReadError> manifest_from_reader(std::string key, std::int64_t mtime, int fd);

}  // namespace kelvo
