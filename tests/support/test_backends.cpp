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

}  // namespace kelvo::testing
