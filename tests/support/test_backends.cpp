#include "tests/support/test_backends.h"

#include <cstdlib>
#include <random>

namespace kelvo::testing {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// fresh_name is `hint` reduced to letters, digits and '-', and 16 random hexadecimal digits.
std::string fresh_name(const std::string& hint) {
  std::string name;
  for (char c : hint)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') name += c;
  if (name.empty()) name = "store";
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device random;
  name += '-';
  for (int i = 0; i < 16; ++i) name += HEX[random() % 16];
  return name;
}

}  // namespace

std::string test_chunks_location(const std::string& hint) {
  const std::string base = environment("KELVO_TEST_CHUNKS");
  if (base.empty()) return "";
  // s3://BUCKET[/PREFIX][?PARAMETERS]: the fresh name goes at the end of the prefix.
  const std::size_t query = base.find('?');
  std::string path = base.substr(0, query);
  while (path.ends_with('/')) path.pop_back();
  return path + "/" + fresh_name(hint) + (query == std::string::npos ? "" : base.substr(query));
}

bool test_chunks_elsewhere() { return !environment("KELVO_TEST_CHUNKS").empty(); }

}  // namespace kelvo::testing
