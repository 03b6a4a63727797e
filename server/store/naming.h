// Naming: which user names, e-mail addresses, passwords, keys, folders, bucket names and page
// handles the store accepts. One rule per kind of name, shared by every operation that takes one.
//
//   if (!is_bucket_name(name)) return std::unexpected(StoreError{Kind::InvalidBucketName, name});
//   if (auto bad = check_key(key, 1024)) return std::unexpected(*bad);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/store/account.h"
#include "server/store/store_error.h"

namespace kelvo::server {

// is_account_name: 1-63 bytes of a-z, 0-9, '.', '_', '-', the first a letter or digit. The name
// is the home bucket and the first segment of every key of the account, so it never holds '/'.
bool is_account_name(std::string_view name);

// is_bucket_name: a DNS label of 3-63 bytes of a-z, 0-9 and '-', starting and ending with a
// letter or digit.
bool is_bucket_name(std::string_view name);

// is_page_handle: a DNS label of 1-63 bytes of a-z, 0-9 and '-', starting and ending with a
// letter or digit (it becomes the first label of the page's host name).
bool is_page_handle(std::string_view handle);

// is_email: 3-254 bytes, one '@' with text on both sides, no spaces or control characters.
bool is_email(std::string_view email);

// check_password: nothing when the password has at least 8 characters (UTF-8 code points) and
// at most 1024 bytes; otherwise the InvalidPassword error.
std::optional<StoreError> check_password(std::string_view password);

// check_key: nothing when the key is not empty, at most `max_bytes` long and free of NUL bytes.
// Keys are opaque strings; they never name a file.
std::optional<StoreError> check_key(std::string_view key, std::size_t max_bytes);

// check_key_in_home: check_key, then OutsideHome unless the key starts with the account's home prefix.
std::optional<StoreError> check_key_in_home(const Account& account, std::string_view key, std::size_t max_bytes);

// check_folder: a folder path relative to the account's root ("Foto/2024"): not empty, at most
// `max_bytes`, no control character (NUL included), no leading or trailing "/", no empty, "."
// or ".." segment.
std::optional<StoreError> check_folder(std::string_view folder, std::size_t max_bytes);

}  // namespace kelvo::server
