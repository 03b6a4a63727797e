#include "server/store/schema.h"

#include "server/store/photo_seal.h"
#include "server/store/recovery_photo.h"
#include "server/store/sql.h"

namespace kelvo::server {
namespace {

// Version 1: accounts and their sessions, objects and chunk bookkeeping, links, bucket
// bindings and transfer pages.
//
// Sizes (unsigned 64-bit) are stored as the signed integer of the same bits. An object's chunk
// list is a blob of 48-byte records: the 32-byte hash, then offset and length as little-endian
// 64-bit integers. chunk_owners records which accounts have proved they hold a chunk's content
// (they uploaded it): only those may reference or download it.
constexpr const char* V1 = R"sql(
CREATE TABLE accounts (
  name          TEXT PRIMARY KEY,
  email         TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT NOT NULL,
  admin         INTEGER NOT NULL DEFAULT 0,
  photo_hash    TEXT,
  s3_access_key TEXT NOT NULL UNIQUE,
  created_at    INTEGER NOT NULL
) STRICT;

CREATE TABLE tokens (
  hash       BLOB PRIMARY KEY,
  account    TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX tokens_by_account ON tokens(account);
CREATE INDEX tokens_by_expiry ON tokens(expires_at);

CREATE TABLE objects (
  key          TEXT NOT NULL UNIQUE,
  version      INTEGER NOT NULL,
  size         INTEGER NOT NULL,
  mtime        INTEGER NOT NULL,
  content_type TEXT,
  expires_at   INTEGER,
  class        INTEGER NOT NULL,
  chunks       BLOB NOT NULL
) STRICT;

CREATE TABLE chunks (
  hash       BLOB PRIMARY KEY,
  size       INTEGER NOT NULL,
  refs       INTEGER NOT NULL DEFAULT 0,
  touched_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX chunks_unreferenced ON chunks(touched_at) WHERE refs = 0;

CREATE TABLE chunk_owners (
  account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  hash    BLOB NOT NULL REFERENCES chunks(hash) ON DELETE CASCADE,
  PRIMARY KEY (account, hash)
) STRICT, WITHOUT ROWID;
CREATE INDEX chunk_owners_by_hash ON chunk_owners(hash);

CREATE TABLE links (
  id_hash    BLOB PRIMARY KEY,
  key        TEXT NOT NULL,
  account    TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX links_by_key ON links(key);
CREATE INDEX links_by_expiry ON links(expires_at);

CREATE TABLE bindings (
  bucket  TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  folder  TEXT NOT NULL,
  UNIQUE (account, folder)
) STRICT, WITHOUT ROWID;

CREATE TABLE pages (
  account TEXT PRIMARY KEY REFERENCES accounts(name) ON DELETE CASCADE,
  handle  TEXT UNIQUE,
  title   TEXT NOT NULL,
  scene   INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
)sql";

// Version 2: what each account's transfer page received per day (UTC days since 1970), for the
// daily limit on what strangers may send.
constexpr const char* V2 = R"sql(
CREATE TABLE page_received (
  account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  day     INTEGER NOT NULL,
  bytes   INTEGER NOT NULL,
  PRIMARY KEY (account, day)
) STRICT, WITHOUT ROWID;
)sql";

// Version 3: per-account quotas. `quota` is the most bytes of objects the account may keep (0:
// no limit); `used` is the sum of the sizes of its objects, kept with every commit and deletion.
constexpr const char* V3 = R"sql(
ALTER TABLE accounts ADD COLUMN quota INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN used INTEGER NOT NULL DEFAULT 0;
UPDATE accounts SET used =
  (SELECT coalesce(sum(size), 0) FROM objects WHERE key >= accounts.name || '/' AND key < accounts.name || '0');
)sql";

// Version 4: chunks get `anchored_at`, when their content last arrived or they were last released,
// which bounds how long announcing can keep an unreferenced chunk (chunk_store.h), and a
// `damaged` mark for a file found missing, cut short or not matching its hash.
constexpr const char* V4 = R"sql(
ALTER TABLE chunks ADD COLUMN anchored_at INTEGER NOT NULL DEFAULT 0;
UPDATE chunks SET anchored_at = touched_at;
ALTER TABLE chunks ADD COLUMN damaged INTEGER NOT NULL DEFAULT 0;
)sql";

// Version 5: recovery-photo hashes are kept sealed (photo_seal.h) in `photo_sealed`; the code
// seals the clear ones and clears `photo_hash`.
constexpr const char* V5 = R"sql(
ALTER TABLE accounts ADD COLUMN photo_sealed BLOB;
)sql";

std::expected<void, StoreError> seal_photo_hashes(SqlConnection& db, const MigrationContext& context) {
  if (context.photo_seal == nullptr) return std::unexpected(internal_error("no photo key to seal photo hashes with"));
  auto clear = all<std::tuple<std::string, std::string>>(
      db, "SELECT name, photo_hash FROM accounts WHERE photo_hash IS NOT NULL");
  if (!clear) return std::unexpected(clear.error());
  for (const auto& [name, hash] : *clear) {
    // A value that is not a hash could never match: it is dropped, not sealed.
    const std::optional<PhotoBits> bits = parse_photo_hash(hash);
    const std::optional<std::vector<std::uint8_t>> sealed =
        bits ? std::optional(context.photo_seal->seal(*bits, name)) : std::nullopt;
    auto stored =
        sealed ? run(db, "UPDATE accounts SET photo_sealed = ?2, photo_hash = NULL WHERE name = ?1", name, *sealed)
               : run(db, "UPDATE accounts SET photo_hash = NULL WHERE name = ?1", name);
    if (!stored) return stored;
  }
  return {};
}

// Version 6: no clear photo hash column any more.
constexpr const char* V6 = R"sql(
ALTER TABLE accounts DROP COLUMN photo_hash;
)sql";

// Version 7: what a delete or an overwrite leaves behind. `retained` keeps deleted objects (kind
// 0, the trash) and replaced ones (kind 1, earlier versions of their key), each with the object's
// row as it was and `retained_at`, when it was deleted or replaced; its chunks stay referenced
// and its size stays in the account's use until it is purged. Ids are never reused, so an id a
// client holds names one entry or none. Links learn when they were made (NULL for those made
// before) and how often their file was downloaded.
constexpr const char* V7 = R"sql(
CREATE TABLE retained (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  account      TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  kind         INTEGER NOT NULL,
  key          TEXT NOT NULL,
  version      INTEGER NOT NULL,
  size         INTEGER NOT NULL,
  mtime        INTEGER NOT NULL,
  content_type TEXT,
  expires_at   INTEGER,
  class        INTEGER NOT NULL,
  chunks       BLOB NOT NULL,
  retained_at  INTEGER NOT NULL
) STRICT;
CREATE INDEX retained_by_account ON retained(account, kind, id);
CREATE INDEX retained_by_key ON retained(key, kind, id);
CREATE INDEX retained_by_age ON retained(retained_at);

ALTER TABLE links ADD COLUMN created_at INTEGER;
ALTER TABLE links ADD COLUMN downloads INTEGER NOT NULL DEFAULT 0;
CREATE INDEX links_by_account ON links(account);
)sql";

// Version 8: a link keeps its id sealed (photo_seal.h) in `sealed_id`, so that its owner can
// copy its address again; links made before have none.
constexpr const char* V8 = R"sql(
ALTER TABLE links ADD COLUMN sealed_id BLOB;
)sql";

// Version 9: servers that share one database and one chunk engine.
// - `dying_at` marks a chunk whose copy a collector is removing, and when it began: no upload
//   stores that copy again until the record is gone (chunk_store.h).
// - `sealed_checks` holds a value sealed with the photo key at the first open, which every later
//   open must unseal: a server given another key than the one that sealed the database's values
//   refuses to start instead of failing to open them one by one (store.cpp).
constexpr const char* V9 = R"sql(
ALTER TABLE chunks ADD COLUMN dying_at INTEGER;
CREATE INDEX chunks_dying ON chunks(dying_at) WHERE dying_at IS NOT NULL;
CREATE TABLE sealed_checks (
  name   TEXT PRIMARY KEY,
  sealed BLOB NOT NULL
);
)sql";

constexpr const char* POSTGRESQL_V9 = R"sql(
ALTER TABLE chunks ADD COLUMN dying_at BIGINT;
CREATE INDEX chunks_dying ON chunks(dying_at) WHERE dying_at IS NOT NULL;
CREATE TABLE sealed_checks (
  name   BYTEA PRIMARY KEY,
  sealed BYTEA NOT NULL
);
)sql";

// PostgreSQL starts from version 8 in one step: the same tables, columns, keys and indexes as
// steps 1-8 leave in SQLite, in PostgreSQL's types. SQLite's TEXT is any bytes compared byte by
// byte (BINARY), which is BYTEA in PostgreSQL (its TEXT refuses bytes that are not UTF-8 and
// sorts by locale); BLOB is BYTEA; INTEGER is BIGINT, booleans included (0 or 1). The e-mail
// address, unique without regard to ASCII case in SQLite (COLLATE NOCASE), is unique by
// kelvo_nocase(): its bytes with A-Z as a-z (encode(..., 'escape') keeps other bytes apart), the
// form queries compare (accounts.cpp). Each step after 8 makes the same change on both engines,
// each in its own types.
constexpr const char* POSTGRESQL_V8 = R"sql(
CREATE FUNCTION kelvo_nocase(bytea) RETURNS text LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
  RETURN translate(encode($1, 'escape'), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz');

CREATE TABLE accounts (
  name          BYTEA PRIMARY KEY,
  email         BYTEA NOT NULL,
  password_hash BYTEA NOT NULL,
  admin         BIGINT NOT NULL DEFAULT 0,
  s3_access_key BYTEA NOT NULL UNIQUE,
  created_at    BIGINT NOT NULL,
  quota         BIGINT NOT NULL DEFAULT 0,
  used          BIGINT NOT NULL DEFAULT 0,
  photo_sealed  BYTEA
);
CREATE UNIQUE INDEX accounts_email_nocase ON accounts (kelvo_nocase(email));

CREATE TABLE tokens (
  hash       BYTEA PRIMARY KEY,
  account    BYTEA NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL
);
CREATE INDEX tokens_by_account ON tokens(account);
CREATE INDEX tokens_by_expiry ON tokens(expires_at);

CREATE TABLE objects (
  key          BYTEA NOT NULL UNIQUE,
  version      BIGINT NOT NULL,
  size         BIGINT NOT NULL,
  mtime        BIGINT NOT NULL,
  content_type BYTEA,
  expires_at   BIGINT,
  class        BIGINT NOT NULL,
  chunks       BYTEA NOT NULL
);

CREATE TABLE chunks (
  hash        BYTEA PRIMARY KEY,
  size        BIGINT NOT NULL,
  refs        BIGINT NOT NULL DEFAULT 0,
  touched_at  BIGINT NOT NULL,
  anchored_at BIGINT NOT NULL DEFAULT 0,
  damaged     BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX chunks_unreferenced ON chunks(touched_at) WHERE refs = 0;

CREATE TABLE chunk_owners (
  account BYTEA NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  hash    BYTEA NOT NULL REFERENCES chunks(hash) ON DELETE CASCADE,
  PRIMARY KEY (account, hash)
);
CREATE INDEX chunk_owners_by_hash ON chunk_owners(hash);

CREATE TABLE links (
  id_hash    BYTEA PRIMARY KEY,
  key        BYTEA NOT NULL,
  account    BYTEA NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  expires_at BIGINT NOT NULL,
  created_at BIGINT,
  downloads  BIGINT NOT NULL DEFAULT 0,
  sealed_id  BYTEA
);
CREATE INDEX links_by_key ON links(key);
CREATE INDEX links_by_expiry ON links(expires_at);
CREATE INDEX links_by_account ON links(account);

CREATE TABLE bindings (
  bucket  BYTEA PRIMARY KEY,
  account BYTEA NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  folder  BYTEA NOT NULL,
  UNIQUE (account, folder)
);

CREATE TABLE pages (
  account BYTEA PRIMARY KEY REFERENCES accounts(name) ON DELETE CASCADE,
  handle  BYTEA UNIQUE,
  title   BYTEA NOT NULL,
  scene   BIGINT NOT NULL
);

CREATE TABLE page_received (
  account BYTEA NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  day     BIGINT NOT NULL,
  bytes   BIGINT NOT NULL,
  PRIMARY KEY (account, day)
);

CREATE TABLE retained (
  id           BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  account      BYTEA NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  kind         BIGINT NOT NULL,
  key          BYTEA NOT NULL,
  version      BIGINT NOT NULL,
  size         BIGINT NOT NULL,
  mtime        BIGINT NOT NULL,
  content_type BYTEA,
  expires_at   BIGINT,
  class        BIGINT NOT NULL,
  chunks       BYTEA NOT NULL,
  retained_at  BIGINT NOT NULL
);
CREATE INDEX retained_by_account ON retained(account, kind, id);
CREATE INDEX retained_by_key ON retained(key, kind, id);
CREATE INDEX retained_by_age ON retained(retained_at);
)sql";

constexpr Migration SQLITE_STEPS[] = {
    {1, V1}, {2, V2}, {3, V3}, {4, V4}, {5, V5, seal_photo_hashes}, {6, V6}, {7, V7}, {8, V8}, {9, V9},
};

constexpr Migration POSTGRESQL_STEPS[] = {
    {8, POSTGRESQL_V8, nullptr, 0},
    {9, POSTGRESQL_V9},
};

}  // namespace

std::span<const Migration> schema_steps(Engine engine) {
  if (engine == Engine::Postgresql) return POSTGRESQL_STEPS;
  return SQLITE_STEPS;
}

int schema_version_supported() { return SQLITE_STEPS[std::size(SQLITE_STEPS) - 1].version; }

}  // namespace kelvo::server
