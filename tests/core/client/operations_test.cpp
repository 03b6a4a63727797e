/*
 * Checks the JSON bodies built by the requests helpers, the reading of a bucket name from a reply
 * by bucket_of, and the folder marker key derived from a folder path.
 */
#include "core/client/operations.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Members come out sorted by name with no spaces. Empty optional strings, such as a bucket name or
// a new email or password, are left out, while create_user keeps its empty fields.
TEST(Requests, CompactJsonWithSortedMembers) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const Case cases[] = {
      {requests::set_password("p\"w"), R"({"password":"p\"w"})"},
      {requests::set_photo("00ff"), R"({"photo_hash":"00ff"})"},
      {requests::bind_bucket("Foto", ""), R"({"folder":"Foto"})"},
      {requests::bind_bucket("Foto", "pics"), R"({"folder":"Foto","name":"pics"})"},
      {requests::unbind_bucket("pics"), R"({"name":"pics"})"},
      {requests::create_user("", "", "", false), R"({"admin":false,"email":"","name":"","password":""})"},
      {requests::create_user("bob", "b@x", "pw", true), R"({"admin":true,"email":"b@x","name":"bob","password":"pw"})"},
      {requests::set_admin("bob", true), R"({"admin":true,"name":"bob"})"},
      {requests::set_credentials("bob", "", ""), R"({"name":"bob"})"},
      {requests::set_credentials("bob", "b@x", "pw"), R"({"email":"b@x","name":"bob","password":"pw"})"},
      {requests::name_only("è"), "{\"name\":\"\xc3\xa8\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(BucketOf, ReadsTheBucketMember) {
  struct Case {
    std::string reply;
    std::optional<std::string> bucket;  // nothing: fails
  };
  // Only input that is not JSON fails. Valid JSON without a string bucket member, even an array or
  // a bare string, yields an empty name.
  const Case cases[] = {
      {R"({"bucket":"pics"})", "pics"},
      {R"({"bucket":"pics","other":1})", "pics"},
      {R"({})", ""},
      {R"({"bucket":7})", ""},
      {R"(["bucket"])", ""},
      {R"("pics")", ""},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = bucket_of(c.reply);
    if (c.bucket) {
      ASSERT_TRUE(result.has_value()) << c.reply;
      EXPECT_EQ(*result, *c.bucket) << c.reply;
    } else {
      ASSERT_FALSE(result.has_value()) << c.reply;
      // A failure must also carry a message, not just an empty error.
      EXPECT_FALSE(result.error().empty());
    }
  }
}

// The marker is the path with exactly one trailing slash: a slash is added only when absent, so
// the empty path gives "/".
TEST(FolderMarkerKey, OneTrailingSlash) {
  EXPECT_EQ(folder_marker_key("a/b"), "a/b/");
  EXPECT_EQ(folder_marker_key("a/b/"), "a/b/");
  EXPECT_EQ(folder_marker_key(""), "/");
}

}  // namespace
}  // namespace kelvo
