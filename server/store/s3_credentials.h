// S3Credentials: the keys that sign requests to the object store.
//
// They come from a file when the location names one (`credentials=FILE`) or the environment
// variable KELVO_S3_CREDENTIALS does, and otherwise from AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN (optional). Never from the command line, where
// every user of the machine could read them. The file must be the server's alone (mode 0600 or
// stricter; it is refused otherwise) and reads like AWS's own credentials file:
//
//   [default]
//   aws_access_key_id = AKIA...
//   aws_secret_access_key = ...
//   aws_session_token = ...          (optional)
//
// Lines outside the [default] section (when there are sections), comments (# or ;) and other
// settings are skipped. No error or log line ever carries a key.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "server/store/store_error.h"

namespace kelvo::server {

struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty unless the keys are temporary
};

// CREDENTIALS_FILE_VARIABLE names the environment variable that may name the credentials file.
inline constexpr const char* CREDENTIALS_FILE_VARIABLE = "KELVO_S3_CREDENTIALS";

// load_s3_credentials reads the keys from `file` when it is not empty, else from the file named
// by KELVO_S3_CREDENTIALS, else from the environment. Errors: InvalidSetting when the file
// cannot be read, is open to others, or the keys are missing.
[[nodiscard]] std::expected<S3Credentials, StoreError> load_s3_credentials(const std::string& file);

// parse_s3_credentials reads the file's text. Errors: InvalidSetting when a key is missing or a
// line is malformed (naming the line's number, never its text).
[[nodiscard]] std::expected<S3Credentials, StoreError> parse_s3_credentials(std::string_view text);

}  // namespace kelvo::server
