// ConfigFile: the server's settings file, /etc/kelvo/server.conf for the packaged service.
//
// One setting per line, `name = value`, where the name is the long name of a `serve` option
// without its dashes. Blank lines and lines starting with '#' are ignored; spaces around the name
// and the value are dropped, and a value in double quotes is taken as written between them (so it
// may start or end with spaces). Each name may appear once. A comment is a line of its own, never
// the tail of a value: addresses and paths may hold '#'.
//
//   # kelvo-server serve --config /etc/kelvo/server.conf
//   data = /var/lib/kelvo-server
//   listen = [::]:7443
//
//   auto settings = parse_config_file(text);  // [{"data", "/var/lib/kelvo-server", 2}, ...]
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::server {

struct ConfigSetting {
  std::string name;
  std::string value;
  std::size_t line = 0;  // 1-based, for messages
};

// The most a settings file may hold: the file is read whole.
constexpr std::size_t MAX_CONFIG_BYTES = 64 * 1024;

// at_line is how every error about one line of a settings file reads: "line 3: <problem>".
std::string at_line(std::size_t line, std::string_view problem);

// parse_config_file reads a settings file's text; the error names the line and what is wrong.
std::expected<std::vector<ConfigSetting>, std::string> parse_config_file(std::string_view text);

// read_config_file reads and parses the file at `path`; the error starts with the path.
std::expected<std::vector<ConfigSetting>, std::string> read_config_file(const std::string& path);

}  // namespace kelvo::server
