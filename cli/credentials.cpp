/*
 * Reads passwords through read_secret and computes photo hashes, turning every failure into die so
 * that callers get a plain value.
 */
#include "cli/credentials.h"

#include <unistd.h>
#include <QString>

#include "cli/cli.h"
#include "common/terminal.h"
#include "desktop/state/photo_hash.h"

namespace kelvo::cli {

std::string password_from_stdin() {
  auto secret = read_secret("Password: ");
  if (!secret || secret->empty()) die("no password on standard input");
  return *secret;
}

std::string new_password() {
  auto password = password_from_stdin();
  // Only a terminal gets the confirming prompt; from a pipe or a file the first read is taken as
  // it is.
  if (::isatty(STDIN_FILENO)) {
    auto again = read_secret("Password (again): ");
    if (!again || *again != password) die("the passwords differ");
  }
  return password;
}

std::string photo_hash_of(const std::string& image) {
  auto hash = PhotoHash::perceptualHex(QString::fromStdString(image));
  if (!hash) die("not a readable image: " + image);
  return hash->toStdString();
}

}  // namespace kelvo::cli
