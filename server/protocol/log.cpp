/*
 * Escapes text a client may have chosen, then writes it to standard error as one timestamped line
 * tagged with the server or a connection id. A single static mutex keeps lines from different
 * threads whole.
 */
#include "server/protocol/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kelvo::server {

std::string escape_for_log(std::string_view text) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // For example, a newline (0x0a) becomes "\x0a" and a backslash becomes "\x5c", so no backslash
    // in the output comes from the raw text.
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      out += "\\x";
      out += DIGITS[byte >> 4];
      out += DIGITS[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

void log_line(std::uint64_t connection, const std::string& raw) {
  const std::string text = escape_for_log(raw);
  static std::mutex mutex;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Only the write is locked; escaping and time formatting run before the lock is taken.
  std::lock_guard lock(mutex);
  if (connection == 0)
    std::fprintf(stderr, "%s server %s\n", stamp, text.c_str());
  else
    std::fprintf(stderr, "%s conn %llu %s\n", stamp, static_cast<unsigned long long>(connection), text.c_str());
}

}  // namespace kelvo::server
