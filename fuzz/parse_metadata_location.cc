// Fuzzes the server's --metadata location: a location is read or refused, never crashes; what is
// shown of it keeps no password (showing it again changes nothing, and its user info holds none).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fields.h"
#include "server/store/metadata_location.h"

using kelvo::fuzz::check;
using kelvo::server::Engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto location = kelvo::server::parse_metadata_location(text, "/srv/data");
  if (!location) {
    check(location.error().kind == kelvo::server::StoreError::Kind::InvalidSetting);
    return 0;
  }
  const std::string shown = kelvo::server::shown(*location);
  if (location->engine == Engine::Sqlite) {
    check(!location->file.empty());
    return 0;
  }
  check(location->uri == text);
  check(kelvo::server::redact_uri(shown) == shown);
  // The user info, up to the last '@' before the host's end, holds a password only as "***".
  const std::size_t head = shown.find("://") + 3;
  const std::size_t end = std::min(shown.find_first_of("/?", head), shown.size());
  const std::string_view authority = std::string_view(shown).substr(head, end - head);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    const std::size_t colon = user_info.find(':');
    check(colon == std::string_view::npos || user_info.substr(colon) == ":***");
  }
  return 0;
}
