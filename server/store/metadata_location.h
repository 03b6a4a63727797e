// MetadataLocation: where the server keeps its metadata, from `--metadata` (or the settings file):
//   ""                       the SQLite file meta.db in the data folder (the default)
//   "sqlite:PATH"            a SQLite file elsewhere
//   "postgresql://..."       a PostgreSQL database, as a libpq connection URI ("postgres://" too),
//                            e.g. postgresql://kelvo@db.example.org/kelvo?sslmode=verify-full
// A password belongs in ~/.pgpass or PGPASSFILE, not in the URI: the URI shows in the process
// list. `shown` writes a location for logs and errors without any password it carries.
//
//   auto location = parse_metadata_location(options.metadata, options.dir);
//   if (!location) return std::unexpected(location.error());
//   log_line(0, "metadata in " + shown(*location));
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/store/sql_connection.h"
#include "server/store/store_error.h"

namespace kelvo::server {

struct MetadataLocation {
  Engine engine = Engine::Sqlite;
  // file is the SQLite database file (Engine::Sqlite).
  std::filesystem::path file;
  // uri is the libpq connection URI (Engine::Postgresql).
  std::string uri;
};

// MAX_METADATA_LOCATION_BYTES bounds a location.
inline constexpr std::size_t MAX_METADATA_LOCATION_BYTES = 4096;

// parse_metadata_location reads `text`; an empty one is `data_dir`/meta.db. Errors:
// InvalidSetting for an unknown scheme, an empty path, control characters or spaces in a URI, or
// a text longer than MAX_METADATA_LOCATION_BYTES (the error never repeats a password).
[[nodiscard]] std::expected<MetadataLocation, StoreError> parse_metadata_location(
    std::string_view text, const std::filesystem::path& data_dir);

// shown is the location with any password replaced by "***" (user info and a `password`
// parameter of the URI).
std::string shown(const MetadataLocation& location);

// redact_uri is `uri` with any password replaced by "***".
std::string redact_uri(std::string_view uri);

}  // namespace kelvo::server
