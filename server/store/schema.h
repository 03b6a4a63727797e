// Schema: the migration steps of the server's metadata database, oldest first.
//
// A new version is a new step appended to the table in schema.cpp; a step is never edited once
// released, since databases in the field have already run it. SQLite runs every step from 1;
// PostgreSQL starts with one baseline step that makes version 8 at once, and each step after it
// makes the same change on both engines, in each engine's types.
//
//   auto db = open_database(location, options, schema_steps(location.engine));
#pragma once

#include <span>

#include "server/store/database.h"

namespace kelvo::server {

// schema_steps lists every migration step of `engine`; the last step's version is the version
// this server writes.
std::span<const Migration> schema_steps(Engine engine = Engine::Sqlite);

// schema_version_supported is the version of the last step.
int schema_version_supported();

}  // namespace kelvo::server
