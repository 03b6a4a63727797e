// Test backends: which engines the tests' stores and servers use, chosen in one place from the
// environment that scripts/with-postgres sets up.
//
//   options.metadata = test_metadata_location("store");   // "" unless KELVO_TEST_METADATA is set
#pragma once

#include <string>

namespace kelvo::testing {

// test_metadata_location is "" (SQLite in the data folder, as a server runs by default) unless
// KELVO_TEST_METADATA names a PostgreSQL database; then it is a location in a fresh, empty schema
// of that database, made now and named after `name_hint`, so that every store a test opens
// starts from nothing. A test that reopens a store keeps the location it got.
std::string test_metadata_location(const std::string& name_hint);

}  // namespace kelvo::testing
