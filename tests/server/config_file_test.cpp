// The server's settings file: what it reads, what it refuses (with the line), and how settings
// fill only the options the command line left out.
#include "server/config_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/config_options.h"

namespace kelvo::server {
namespace {

using ::testing::HasSubstr;

// Drops each setting's line number, so the cases below compare only names and values; line numbers
// are checked separately after the loop.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<ConfigSetting>& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ConfigSetting& s : settings) out.emplace_back(s.name, s.value);
  return out;
}

TEST(ConfigFileTest, ReadsSettings) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> settings;
  };
  // Each case pins one reading rule: blank and '#' lines yield nothing, and spaces, tabs and a
  // trailing \r around name and value are trimmed. A '#' inside a value stays part of it, only the
  // first '=' splits, double quotes keep inner spaces, an empty value is allowed, and UTF-8 bytes
  // pass through.
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"data = /var/lib/kelvo-server\nlisten=[::]:7443\n",
       {{"data", "/var/lib/kelvo-server"}, {"listen", "[::]:7443"}}},
      {"  page-size\t=\t500  \r\n", {{"page-size", "500"}}},
      {"public-url = https://drive.example.org/#top\n", {{"public-url", "https://drive.example.org/#top"}}},
      {"key = \"  /etc/kelvo/key with spaces.pem \"", {{"key", "  /etc/kelvo/key with spaces.pem "}}},
      {"min-free =\n", {{"min-free", ""}}},
      {"s3-domain = a=b\n", {{"s3-domain", "a=b"}}},
      {"cert = caf\xc3\xa9.pem", {{"cert", "caf\xc3\xa9.pem"}}},
  };
  for (const Case& c : cases) {
    auto settings = parse_config_file(c.text);
    ASSERT_TRUE(settings.has_value()) << c.text << ": " << settings.error();
    EXPECT_EQ(pairs(*settings), c.settings) << c.text;
  }
  auto lines = parse_config_file("# settings\n\nlisten = x\n\ndata = y\n");
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ((*lines)[0].line, 3u);
  EXPECT_EQ((*lines)[1].line, 5u);
}

TEST(ConfigFileTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"listen\n", "line 1: expected name = value"},
      {"\n\n--listen = x\n", "line 3: \"--listen\" is not a setting's name"},
      {"Listen = x", "line 1: \"Listen\" is not a setting's name"},
      {" = x", "line 1: \"\" is not a setting's name"},
      {"page size = 5", "line 1: \"page size\" is not a setting's name"},
      {"key = \"open", "line 1: key: a quoted value must end with a quote"},
      {"key = \"a\"b\"", "line 1: key: a quoted value cannot hold a quote"},
      {"data = a\ndata = b\n", "line 2: data is already set on line 1"},
      {std::string("data = a\0b", 10), "not a text file"},
      {std::string(MAX_CONFIG_BYTES + 1, '#'), "larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    auto settings = parse_config_file(c.text);
    ASSERT_FALSE(settings.has_value()) << c.says;
    EXPECT_THAT(settings.error(), HasSubstr(c.says));
  }
  EXPECT_THAT(read_config_file("/nonexistent/server.conf").error(),
              HasSubstr("/nonexistent/server.conf: cannot be read"));
  // A directory fails with the same message as a missing file, prefixed with its path.
  EXPECT_THAT(read_config_file("/").error(), HasSubstr("/: cannot be read"));
}

// A command like `serve`: settings fill what the command line left out, and only that.
struct Command {
  CLI::App app{"test"};
  std::string listen = "[::]:7443", data, config;
  unsigned page_size = 1000;
  Command() {
    app.add_option("--listen", listen);
    app.add_option("--data", data);
    app.add_option("--config", config);
    // This range check also applies to values from the settings file, as the page-size = 0 case
    // below shows.
    app.add_option("--page-size", page_size)->check(CLI::Range(1u, 100000u));
  }
  // Parses the command line first so apply_config can tell which options it already set.
  std::expected<void, std::string> run(std::vector<std::string> args, const std::string& file) {
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    app.parse(args);
    auto settings = parse_config_file(file);
    if (!settings) return std::unexpected(settings.error());
    // Because "--config" is passed here, a file that sets config is refused as unknown.
    return apply_config(app, *settings, {"--config"});
  }
};

TEST(ConfigOptionsTest, TheCommandLineWins) {
  Command c;
  ASSERT_TRUE(c.run({"--listen", "127.0.0.1:9000"}, "listen = [::1]:7000\ndata = /srv/kelvo\npage-size = 20\n"));
  EXPECT_EQ(c.listen, "127.0.0.1:9000");
  EXPECT_EQ(c.data, "/srv/kelvo");
  EXPECT_EQ(c.page_size, 20u);

  Command flags;
  // The file's page-size of 0 would fail the range check, yet run succeeds: the command line
  // already set that option, so the file's value is never checked.
  ASSERT_TRUE(flags.run({"--page-size", "7"}, "page-size = 0\n")) << "a refused setting the command line overrides";
  EXPECT_EQ(flags.page_size, 7u);
}

TEST(ConfigOptionsTest, RefusesUnknownAndOutOfRangeSettings) {
  struct Case {
    std::string file;
    std::string says;
  };
  const Case cases[] = {
      {"\nlisen = x\n", "line 2: no setting is called lisen"},
      {"config = /etc/other.conf\n", "line 1: no setting is called config"},
      {"help = 1\n", "line 1: no setting is called help"},
      {"page-size = 0\n", "line 1: page-size: --page-size: Value 0 not in range 1 to 100000"},
      {"page-size = many\n", "line 1: page-size:"},
  };
  for (const Case& c : cases) {
    Command command;
    // With no arguments, every setting in the file is applied and checked.
    auto applied = command.run({}, c.file);
    ASSERT_FALSE(applied.has_value()) << c.file;
    EXPECT_THAT(applied.error(), HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace kelvo::server
