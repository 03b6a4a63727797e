// Schema: the migration steps of the server's metadata database, oldest first.
//
// A new version is a new step appended to the table in schema.cpp; a step is never edited once
// released, since databases in the field have already run it.
//
//   auto db = Database::open(dir / "meta.db", options, schema_steps());
#pragma once

#include <span>

#include "server/store/database.h"

namespace kelvo::server {

// schema_steps lists every migration step; the last step's version is the version this server writes.
std::span<const Migration> schema_steps();

// schema_version_supported is the version of the last step.
int schema_version_supported();

}  // namespace kelvo::server
