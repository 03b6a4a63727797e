// Test backends: which engines the tests' stores and servers use, chosen in one place from the
// environment that scripts/with-postgres sets up.
//
//   options.metadata = test_metadata_location("store");   // "" unless KELVO_TEST_METADATA is set
//
// With nothing set, stores keep everything in their data folder, as a default server does.
// scripts/with-s3 sets KELVO_TEST_CHUNKS to an S3 bucket (and the keys); every store a test
// opens then gets a fresh prefix of its own in that bucket, so tests never see each other's
// chunks. A test that reopens a store keeps the location it chose first.
//
//   options.chunks = test_chunks_location("store");    // "" or "s3://bucket/run-1/store-1a2b…?endpoint=…"
//   if (test_chunks_elsewhere()) GTEST_SKIP() << "about chunk files on disk";
#pragma once

#include <string>

namespace kelvo::testing {

// test_metadata_location is "" (SQLite in the data folder, as a server runs by default) unless
// KELVO_TEST_METADATA names a PostgreSQL database; then it is a location in a fresh, empty schema
// of that database, made now and named after `name_hint`, so that every store a test opens
// starts from nothing. A test that reopens a store keeps the location it got.
std::string test_metadata_location(const std::string& name_hint);

// test_chunks_location is "" when KELVO_TEST_CHUNKS is unset, else a location for a fresh, empty
// prefix under it; `hint` (a word) names the prefix, for whoever looks into the bucket.
std::string test_chunks_location(const std::string& hint);

// test_chunks_elsewhere is true when stores keep chunks outside their data folder.
bool test_chunks_elsewhere();

}  // namespace kelvo::testing
