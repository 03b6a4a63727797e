/*
 * Turns a settings file's text into name/value records and reads such a file from disk under a
 * size cap. parse_config_file refuses text that is too large or holds a NUL, then trims each line
 * and skips blank and '#' lines. It hands the rest to parse_line, which checks the name with
 * is_name and strips quotes with unquoted, and it refuses a name seen before. read_config_file
 * reads at most one byte past the cap, so the size check still sees larger files. Every error
 * about one line goes through at_line and carries its 1-based number.
 */
#include "server/config_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kelvo::server {
namespace {

constexpr std::string_view SPACE = " \t\r";

// All-space or empty text gives an empty view. Otherwise find_last_not_of must succeed, because a
// non-space byte exists. Example: "  a b \r" gives "a b".
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

bool is_name(std::string_view name) {
  // A name is 1 to 64 bytes of a-z, 0-9 and '-', with no '-' at either end. "max-versions" passes;
  // "-data", "data-" and "Data" fail.
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// unquoted takes the text between a value's double quotes, which hold no quote themselves.
std::expected<std::string_view, std::string> unquoted(std::string_view value) {
  // A value not starting with '"', including the empty one, is kept as written, so a '"' inside or
  // at its end stays. A lone '"' fails the size check below.
  if (value.empty() || value.front() != '"') return value;
  if (value.size() < 2 || value.back() != '"') return std::unexpected("a quoted value must end with a quote");
  value = value.substr(1, value.size() - 2);
  // With no '"' allowed inside the quotes, the text between them is always exactly what was
  // written.
  if (value.find('"') != std::string_view::npos) return std::unexpected("a quoted value cannot hold a quote");
  return value;
}

std::expected<ConfigSetting, std::string> parse_line(std::string_view line, std::size_t number) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::unexpected(at_line(number, "expected name = value"));
  const std::string_view name = trim(line.substr(0, equals));
  // The bad name is echoed cut to 64 bytes, so a long line does not flood the message.
  if (!is_name(name))
    return std::unexpected(at_line(number, "\"" + std::string(name.substr(0, 64)) +
                                               "\" is not a setting's name (lower-case letters, digits and '-')"));
  auto value = unquoted(trim(line.substr(equals + 1)));
  if (!value) return std::unexpected(at_line(number, std::string(name) + ": " + value.error()));
  return ConfigSetting{std::string(name), std::string(*value), number};
}

}  // namespace

std::string at_line(std::size_t line, std::string_view problem) {
  return "line " + std::to_string(line) + ": " + std::string(problem);
}

std::expected<std::vector<ConfigSetting>, std::string> parse_config_file(std::string_view text) {
  // Both checks cover the whole text before any line is read, and neither message names a line.
  if (text.size() > MAX_CONFIG_BYTES) return std::unexpected("larger than 64 KiB");
  if (text.find('\0') != std::string_view::npos) return std::unexpected("not a text file");
  std::vector<ConfigSetting> settings;
  std::size_t number = 0;
  // When no '\n' is left, substr takes the rest and the text becomes empty, ending the loop. A
  // final newline therefore adds no extra line.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Every line is counted, skipped ones included, so numbers match what an editor shows.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    auto setting = parse_line(line, number);
    if (!setting) return std::unexpected(setting.error());
    const auto same = std::ranges::find(settings, setting->name, &ConfigSetting::name);
    if (same != settings.end())
      return std::unexpected(at_line(number, setting->name + " is already set on line " + std::to_string(same->line)));
    settings.push_back(std::move(*setting));
  }
  return settings;
}

std::expected<std::vector<ConfigSetting>, std::string> read_config_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read");
  std::string text;
  // Asking for one byte more than the cap lets an oversize file reach parse_config_file as
  // MAX_CONFIG_BYTES + 1 bytes, which it refuses, without the rest being read.
  text.resize(MAX_CONFIG_BYTES + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching end of file early sets eofbit and failbit but not badbit, so short files pass here.
  // gcount then trims the buffer to the bytes actually read.
  if (in.bad()) return std::unexpected(path + ": cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto settings = parse_config_file(text);
  if (!settings) return std::unexpected(path + ": " + settings.error());
  return settings;
}

}  // namespace kelvo::server
