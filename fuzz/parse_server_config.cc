// Fuzzes the server's settings file: every setting read has a valid name, set once, on a line
// that grows; and writing the settings back (quoted where they need it) reads back the same.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_fields.h"
#include "server/config_file.h"

namespace {

using kelvo::fuzz::check;
using kelvo::server::ConfigSetting;
using kelvo::server::parse_config_file;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// needs_quotes: a value whose ends are spaces, or that starts with a quote, is written quoted.
bool needs_quotes(const std::string& value) {
  return !value.empty() && (is_space(value.front()) || is_space(value.back()) || value.front() == '"');
}

std::string written(const ConfigSetting& s) {
  return s.name + " = " + (needs_quotes(s.value) ? "\"" + s.value + "\"" : s.value) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = parse_config_file(text);
  if (!settings) {
    check(!settings.error().empty());
    return 0;
  }
  std::set<std::string> names;
  std::size_t line = 0;
  std::string again;
  bool rewritable = true;
  for (const ConfigSetting& s : *settings) {
    check(!s.name.empty() && s.name.front() != '-' && names.insert(s.name).second);
    check(s.line > line);
    check(s.value.find('\n') == std::string::npos);
    line = s.line;
    // A value that needs quotes and holds a quote cannot be written back.
    rewritable = rewritable && !(needs_quotes(s.value) && s.value.find('"') != std::string::npos);
    again += written(s);
  }
  if (!rewritable) return 0;
  const auto reread = parse_config_file(again);
  check(reread.has_value() && reread->size() == settings->size());
  for (std::size_t i = 0; i < settings->size(); ++i)
    check((*reread)[i].name == (*settings)[i].name && (*reread)[i].value == (*settings)[i].value);
  return 0;
}
