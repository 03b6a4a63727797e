#include "server/store/s3_credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "server/store/s3_location.h"
#include "server/store/store.h"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYSECRETKEY";

// S3CredentialsTest clears the variables the credentials come from, and restores them after.
class S3CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : NAMES) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    std::string pattern = (fs::temp_directory_path() / "kelvo-s3-keys-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const char* name : NAMES) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(dir_);
  }

  fs::path write_keys(const std::string& text, mode_t mode) {
    const fs::path file = dir_ / "keys";
    { std::ofstream(file, std::ios::trunc) << text; }
    ::chmod(file.c_str(), mode);
    return file;
  }

  static constexpr const char* NAMES[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                          CREDENTIALS_FILE_VARIABLE};
  std::vector<std::pair<std::string, std::string>> saved_;
  fs::path dir_;
};

TEST_F(S3CredentialsTest, ComeFromTheEnvironmentOrAPrivateFile) {
  ::setenv("AWS_ACCESS_KEY_ID", "AKIAENV", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", SECRET, 1);
  auto env = load_s3_credentials("");
  ASSERT_TRUE(env.has_value()) << to_string(env.error());
  EXPECT_EQ(env->access_key_id, "AKIAENV");
  EXPECT_EQ(env->secret_access_key, SECRET);
  EXPECT_EQ(env->session_token, "");

  const std::string text = std::string("# the drive's keys\n[other]\naws_access_key_id = AKIAOTHER\n[default]\n") +
                           "aws_access_key_id = AKIAFILE\r\nAWS_Secret_Access_Key=" + SECRET +
                           "\naws_session_token = tok3n\nregion = eu-west-1\n";
  for (mode_t mode : {0600, 0400}) {
    const fs::path file = write_keys(text, mode);
    auto named = load_s3_credentials(file.string());
    ASSERT_TRUE(named.has_value()) << to_string(named.error());
    EXPECT_EQ(named->access_key_id, "AKIAFILE") << "the file wins over the environment";
    EXPECT_EQ(named->secret_access_key, SECRET);
    EXPECT_EQ(named->session_token, "tok3n");
    ::setenv(CREDENTIALS_FILE_VARIABLE, file.c_str(), 1);
    EXPECT_EQ(load_s3_credentials("").value().access_key_id, "AKIAFILE") << "named by KELVO_S3_CREDENTIALS";
    ::unsetenv(CREDENTIALS_FILE_VARIABLE);
  }
}

TEST_F(S3CredentialsTest, AFileOthersCanReadIsRefused) {
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    const fs::path file = write_keys(std::string("aws_access_key_id = AKIA\naws_secret_access_key = ") + SECRET, mode);
    auto refused = load_s3_credentials(file.string());
    ASSERT_FALSE(refused.has_value()) << std::oct << mode;
    EXPECT_EQ(refused.error().kind, StoreError::Kind::InvalidSetting);
    EXPECT_NE(refused.error().detail.find("readable by others"), std::string::npos) << refused.error().detail;
    EXPECT_EQ(to_string(refused.error()).find(SECRET), std::string::npos);
  }
  EXPECT_NE(load_s3_credentials((dir_ / "missing").string()).error().detail.find("No such file"), std::string::npos);
  EXPECT_NE(load_s3_credentials(dir_.string()).error().detail.find("not a regular file"), std::string::npos);
}

TEST_F(S3CredentialsTest, ErrorsNeverCarryAKey) {
  struct Case {
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {std::string("aws_secret_access_key = ") + SECRET, "lacks the access key id"},
      {"aws_access_key_id = AKIA\n", "lacks the access key id or the secret key"},
      {std::string("aws_access_key_id = AKIA\n") + SECRET + "\n", "line 2 is not name = value"},
      {std::string("[default\naws_secret_access_key = ") + SECRET, "line 1 is malformed"},
      {std::string("aws_access_key_id = AKIA\naws_secret_access_key = ") + SECRET + " with spaces", "spaces"},
  };
  for (const Case& c : cases) {
    auto refused = load_s3_credentials(write_keys(c.text, 0600).string());
    ASSERT_FALSE(refused.has_value()) << c.says;
    EXPECT_NE(refused.error().detail.find(c.says), std::string::npos) << refused.error().detail;
    EXPECT_EQ(to_string(refused.error()).find("wJalr"), std::string::npos) << refused.error().detail;
  }
  auto none = load_s3_credentials("");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().detail.find("AWS_ACCESS_KEY_ID"), std::string::npos);
}

TEST_F(S3CredentialsTest, AStoreInABucketWithoutKeysDoesNotOpen) {
  const fs::path file = write_keys(std::string("aws_access_key_id = AKIA\naws_secret_access_key = ") + SECRET, 0644);
  StoreOptions options;
  options.dir = dir_ / "data";
  options.password_cost = PasswordCost::Min;
  options.chunks = "s3://kelvo/p?endpoint=http://127.0.0.1:9&credentials=" + file.string();
  auto store = Store::open(options);
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(to_string(store.error()).find("readable by others"), std::string::npos) << to_string(store.error());
  EXPECT_EQ(to_string(store.error()).find(SECRET), std::string::npos);
}

}  // namespace
}  // namespace kelvo::server
