// StoreError: why a storage operation of the server refused or failed.
//
// Every operation of the store returns std::expected<T, StoreError>. The protocol layer answers a
// refused request with an Error message carrying `code(error)` and `to_string(error)`:
//
//   auto stat = store.objects().stat(account, key);
//   if (!stat) return reply_error(code(stat.error()), to_string(stat.error()));
//
// `detail` holds only what is safe to show the client (a key, a bucket name, a count, a reason);
// passwords, tokens and photo hashes never enter an error. The one exception is the 500 kinds,
// whose detail may name files of the server: a client reads `reply_text`, the server's log
// `to_string`.
#pragma once

#include <cstdint>
#include <string>

namespace kelvo::server {

struct StoreError {
  enum class Kind {
    // 400: the request itself is malformed or breaks a limit.
    InvalidKey,           // detail: the reason ("empty", "longer than 1024 bytes", ...)
    InvalidManifest,      // detail: the manifest check's text or the broken limit
    ChunkTooLarge,        // detail: the chunk's length
    ChunkHashMismatch,    // detail: the claimed hash, hex
    ChunkLengthMismatch,  // detail: the hash, hex
    InvalidCursor,        // detail: empty
    InvalidName,          // detail: the refused user name
    InvalidEmail,         // detail: empty (the address is not echoed)
    InvalidPassword,      // detail: the rule broken
    InvalidPhotoHash,     // detail: the rule broken
    InvalidBucketName,    // detail: the refused name
    InvalidFolder,        // detail: the refused folder
    InvalidPage,          // detail: the rule broken
    InvalidLinkTtl,       // detail: the refused ttl
    InvalidRequest,       // detail: what is wrong with a JSON request (account operations)
    UnknownOperation,     // detail: the operation's name
    // 401: the credential does not open a session.
    BadCredentials,  // detail: empty
    BadToken,        // detail: empty
    // 403: the account may not do this.
    OutsideHome,  // detail: the key or prefix
    NotAdmin,     // detail: empty
    // 404: the thing named does not exist (or is not the caller's).
    NoSuchKey,     // detail: the key
    NoSuchChunk,   // detail: the hash, hex
    NoSuchUser,    // detail: the name
    NoSuchBucket,  // detail: the bucket name
    NoSuchLink,    // detail: empty
    NoSuchEntry,   // detail: the id of a trash entry or an earlier version, or a link's reference
    // 409: the change conflicts with what exists.
    UserExists,       // detail: the name
    EmailTaken,       // detail: empty
    BucketTaken,      // detail: the bucket name
    FolderPublished,  // detail: the bucket the folder is already published as
    HandleTaken,      // detail: the handle
    LastAdmin,        // detail: the name
    KeyExists,        // detail: the key (a commit that must not replace an object)
    // 410: the thing named existed and is gone for good.
    LinkExpired,  // detail: empty
    // 422: a commit names chunks the account has not stored.
    MissingChunks,  // detail: how many, in decimal
    // 413: a limit on what may be received.
    QuotaExceeded,  // detail: the limit broken
    // 429: the client must wait before it tries again.
    TooManyAttempts,     // detail: the seconds to wait, in decimal
    TooManyConnections,  // detail: the most connections an account may hold, in decimal
    // 503: the server cannot take the request now.
    Busy,  // detail: empty
    // 500: the server failed.
    Internal,        // detail: the underlying failure's text
    SchemaTooNew,    // detail: "<found> > <supported>"
    StoreLocked,     // detail: the data directory
    WrongPhotoKey,   // detail: the photo key file
    InvalidSetting,  // detail: the setting and the rule it breaks
    // 507: there is no room for what would be stored.
    OverQuota,            // detail: the account's quota in bytes, decimal
    InsufficientStorage,  // detail: empty
  };

  Kind kind;
  std::string detail;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// code is the protocol error code of the error: 400, 401, 403, 404, 409, 410, 413, 422, 429, 500, 503
// or 507.
std::uint16_t code(const StoreError& error);

// to_string is the error's whole text, for instance "no such key: alice/notes.txt": for the
// server's log.
std::string to_string(const StoreError& error);

// reply_text is the error's text as a client may read it: to_string, except that a server
// failure (code 500) says only "internal error: storage failure", since its detail may name the
// server's files.
std::string reply_text(const StoreError& error);

// internal_error builds an Internal error from a lower-level failure's text.
StoreError internal_error(std::string text);

}  // namespace kelvo::server
