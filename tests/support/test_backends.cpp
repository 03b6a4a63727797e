#include "tests/support/test_backends.h"

#include <pqxx/pqxx>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace kelvo::testing {
namespace {

// schema_name is a new schema's name: "t_", the hint's letters and digits, and a random part.
std::string schema_name(const std::string& hint) {
  std::string name = "t_";
  for (char c : hint) {
    if (name.size() >= 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) name += c;
    if (c >= 'A' && c <= 'Z') name += static_cast<char>(c - 'A' + 'a');
  }
  static std::atomic<unsigned> serial{0};
  std::random_device random;
  name += "_" + std::to_string(random() % 1000000000u) + "_" + std::to_string(++serial);
  return name;
}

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

std::string test_metadata_location(const std::string& name_hint) {
  const char* base = std::getenv("KELVO_TEST_METADATA");
  if (base == nullptr || *base == '\0') return "";
  const std::string uri = base;
  // A schema is made in a few milliseconds (a database from a template takes about a second);
  // search_path makes it the schema every table of the store goes into.
  const std::string schema = schema_name(name_hint);
  pqxx::connection connection(uri);
  pqxx::nontransaction work(connection);
  work.exec("CREATE SCHEMA " + schema);
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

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
