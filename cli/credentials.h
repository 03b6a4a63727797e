// The secrets a command reads: passwords from standard input or a prompt (never from the command
// line) and the recovery hash of a photo. Each dies with its reason when it cannot give one.
//
//   const auto password = new_password();      // asked twice at a terminal
#pragma once

#include <string>

namespace kelvo::cli {

// password_from_stdin reads a password; an empty one dies with "no password on standard input".
std::string password_from_stdin();

// new_password reads a password to set; typed at a terminal, it is asked twice and the two must
// match ("the passwords differ").
std::string new_password();

// photo_hash_of is the recovery hash of the image file `image`, as hex text ("not a readable
// image: IMAGE").
std::string photo_hash_of(const std::string& image);

}  // namespace kelvo::cli
