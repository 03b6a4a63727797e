/*
 * Loads the S3 signing keys from a file or from the environment and checks them before use.
 * load_s3_credentials picks the source in a fixed order: an explicit file, then the file named by
 * the variable, then the three AWS_* variables. A file goes through read_file, which checks the
 * file's kind, mode and size before reading and then hands the text to parse_s3_credentials. Every
 * path ends in complete, which requires both keys and printable characters, so no caller gets a
 * half-filled S3Credentials.
 */
#include "server/store/s3_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/ascii_text.h"

namespace kelvo::server {
namespace {

// MAX_FILE_BYTES bounds what is read: a credentials file is a few hundred bytes.
constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

// Every failure in this file is InvalidSetting; the message names the source or file but carries
// no key.
StoreError invalid(std::string what) { return StoreError{StoreError::Kind::InvalidSetting, std::move(what)}; }

// usable is true for a key made of printable ASCII without spaces: anything else cannot go into
// a signature, and would most likely be a pasting mistake.
bool usable(std::string_view key) {
  // The bounds exclude space, control characters and DEL. Bytes above 0x7f fail whether char is
  // signed (negative, so not above ' ') or unsigned (not below 0x7f). An empty key passes, since
  // all_of is true on an empty range.
  return std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::expected<S3Credentials, StoreError> complete(S3Credentials keys, const std::string& source) {
  // An empty session token is allowed, but both the id and the secret must be present.
  if (keys.access_key_id.empty() || keys.secret_access_key.empty())
    return std::unexpected(invalid("S3 credentials: " + source + " lacks the access key id or the secret key"));
  if (!usable(keys.access_key_id) || !usable(keys.secret_access_key) || !usable(keys.session_token))
    return std::unexpected(invalid("S3 credentials: " + source + " holds a key with spaces or other characters"));
  return keys;
}

std::expected<S3Credentials, StoreError> read_file(const std::string& file) {
  // O_CLOEXEC keeps the descriptor out of child processes; O_NOCTTY stops a terminal device from
  // becoming the controlling terminal.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(invalid("S3 credentials file " + file + ": " + std::strerror(errno)));
  struct stat st {};
  std::string text;
  // Each check sets `wrong` instead of returning, so the single close below runs on every path.
  std::optional<StoreError> wrong;
  // fstat on the open descriptor means the checks apply to the file actually read. Mode & 077
  // refuses any group or other bit: 0640 fails, while 0600 and 0400 pass.
  if (::fstat(fd, &st) != 0)
    wrong = invalid("S3 credentials file " + file + ": " + std::strerror(errno));
  else if (!S_ISREG(st.st_mode))
    wrong = invalid("S3 credentials file " + file + ": not a regular file");
  else if ((st.st_mode & 077) != 0)
    wrong = invalid("S3 credentials file " + file + ": readable by others; make it 0600 (chmod 600)");
  else if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES)
    wrong = invalid("S3 credentials file " + file + ": too large");
  else {
    // The buffer is sized from st_size. The loop retries on EINTR and stops at end of file or on
    // an error. The resize after it keeps only what arrived, so a file that shrank meanwhile gives
    // shorter text.
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (wrong) return std::unexpected(*wrong);
  auto keys = parse_s3_credentials(text);
  // The parser's message names a line number only; the file name is appended here.
  if (!keys) return std::unexpected(invalid(keys.error().detail + " in " + file));
  return keys;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as empty, which complete then reports as a missing key.
  return value ? value : "";
}

}  // namespace

// Before the first [section] header, every name = value line counts; once any header appears, only
// lines under [default] do. For "k=1\n[prof]\nk=2", the first line is read and the third is
// skipped.
std::expected<S3Credentials, StoreError> parse_s3_credentials(std::string_view text) {
  S3Credentials keys;
  bool sections = false, in_default = true;
  std::size_t number = 0;
  while (!text.empty()) {
    // On a last line without a newline, find gives npos, which min clamps to the text's end. The
    // remove_prefix below then empties the text and ends the loop.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trim_whitespace(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']')
        return std::unexpected(invalid("S3 credentials: line " + std::to_string(number) + " is malformed"));
      sections = true;
      in_default = trim_whitespace(line.substr(1, line.size() - 2)) == "default";
      continue;
    }
    const std::size_t eq = line.find('=');
    // A line without '=' fails even inside a skipped section, because this check comes before the
    // section filter.
    if (eq == std::string_view::npos)
      return std::unexpected(invalid("S3 credentials: line " + std::to_string(number) + " is not name = value"));
    if (sections && !in_default) continue;
    const std::string_view name = trim_whitespace(line.substr(0, eq));
    const std::string value(trim_whitespace(line.substr(eq + 1)));
    // Names match in any ASCII case. A repeated name overwrites the earlier value, and unknown
    // names are ignored.
    if (equals_ignoring_case(name, "aws_access_key_id"))
      keys.access_key_id = value;
    else if (equals_ignoring_case(name, "aws_secret_access_key"))
      keys.secret_access_key = value;
    else if (equals_ignoring_case(name, "aws_session_token"))
      keys.session_token = value;
  }
  return complete(std::move(keys), "the file");
}

std::expected<S3Credentials, StoreError> load_s3_credentials(const std::string& file) {
  if (!file.empty()) return read_file(file);
  // An explicit file wins even when the variable is set. Once a file is chosen, the AWS_*
  // variables are not read at all.
  if (const std::string named = environment(CREDENTIALS_FILE_VARIABLE); !named.empty()) return read_file(named);
  return complete(
      {environment("AWS_ACCESS_KEY_ID"), environment("AWS_SECRET_ACCESS_KEY"), environment("AWS_SESSION_TOKEN")},
      "the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY)");
}

}  // namespace kelvo::server
