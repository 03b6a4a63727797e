#include "server/protocol/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kelvo::server {

void log_line(std::uint64_t connection, const std::string& text) {
  static std::mutex mutex;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::lock_guard lock(mutex);
  if (connection == 0)
    std::fprintf(stderr, "%s server %s\n", stamp, text.c_str());
  else
    std::fprintf(stderr, "%s conn %llu %s\n", stamp, static_cast<unsigned long long>(connection), text.c_str());
}

}  // namespace kelvo::server
