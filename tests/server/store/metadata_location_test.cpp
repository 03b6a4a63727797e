#include "server/store/metadata_location.h"

#include <gtest/gtest.h>

namespace kelvo::server {
namespace {

TEST(MetadataLocationTest, EachFormNamesItsEngine) {
  struct Case {
    const char* text;
    Engine engine;
    std::string file;
    std::string uri;
  };
  const Case cases[] = {
      {"", Engine::Sqlite, "/srv/data/meta.db", ""},
      {"sqlite:/var/lib/kelvo/other.db", Engine::Sqlite, "/var/lib/kelvo/other.db", ""},
      {"sqlite:relative.db", Engine::Sqlite, "relative.db", ""},
      {"postgresql://kelvo@db.example.org/kelvo", Engine::Postgresql, "", "postgresql://kelvo@db.example.org/kelvo"},
      {"postgres:///kelvo?host=/run/postgresql", Engine::Postgresql, "", "postgres:///kelvo?host=/run/postgresql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto location = parse_metadata_location(c.text, "/srv/data");
    ASSERT_TRUE(location.has_value()) << to_string(location.error());
    EXPECT_EQ(location->engine, c.engine);
    EXPECT_EQ(location->file, c.file);
    EXPECT_EQ(location->uri, c.uri);
  }
}

TEST(MetadataLocationTest, RefusedLocationsNeverRepeatAPassword) {
  const std::string too_long = "postgresql://h/" + std::string(MAX_METADATA_LOCATION_BYTES, 'd');
  const std::string cases[] = {
      "sqlite:",
      "sqlite:/a\nb",
      "mysql://root:hunter2@db/kelvo",
      "postgresql://u:hunter2@db/kelvo?application_name=a b",
      "postgresql://u:hunter2@db/kelvo\x01",
      "postgresql://u:hunter2@db/k\xC3\xA8",
      "/var/lib/kelvo/meta.db",
      too_long,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto location = parse_metadata_location(text, "/srv/data");
    ASSERT_FALSE(location.has_value());
    EXPECT_EQ(location.error().kind, StoreError::Kind::InvalidSetting);
    EXPECT_EQ(to_string(location.error()).find("hunter2"), std::string::npos);
  }
}

TEST(MetadataLocationTest, ShownWithoutPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://db.example.org/kelvo", "postgresql://db.example.org/kelvo"},
      {"postgresql://kelvo@db.example.org/kelvo", "postgresql://kelvo@db.example.org/kelvo"},
      {"postgresql://kelvo:hunter2@db.example.org:5433/kelvo", "postgresql://kelvo:***@db.example.org:5433/kelvo"},
      {"postgresql://kelvo:p%40ss@db/kelvo?sslmode=require", "postgresql://kelvo:***@db/kelvo?sslmode=require"},
      {"postgresql://db/kelvo?user=k&password=hunter2&sslmode=require",
       "postgresql://db/kelvo?user=k&password=***&sslmode=require"},
      {"postgresql://db?%70assword=hunter2", "postgresql://db?%70assword=***"},
      {"postgres://u:pw@[::1]:5432", "postgres://u:***@[::1]:5432"},
      {"postgresql://u:pw@", "postgresql://u:***@"},
  };
  for (const auto& [uri, want] : cases) {
    SCOPED_TRACE(uri);
    auto location = parse_metadata_location(uri, "/srv/data");
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(shown(*location), want);
  }
  EXPECT_EQ(shown(parse_metadata_location("", "/srv/data").value()), "sqlite:/srv/data/meta.db");
}

}  // namespace
}  // namespace kelvo::server
