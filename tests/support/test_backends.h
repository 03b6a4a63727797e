// The storage engines tests run against, chosen from the environment in this one place.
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

// test_chunks_location is "" when KELVO_TEST_CHUNKS is unset, else a location for a fresh, empty
// prefix under it; `hint` (a word) names the prefix, for whoever looks into the bucket.
std::string test_chunks_location(const std::string& hint);

// test_chunks_elsewhere is true when stores keep chunks outside their data folder.
bool test_chunks_elsewhere();

}  // namespace kelvo::testing
