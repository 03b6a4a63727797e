/*
 * Turns a StoreError into the two things a reply needs: an HTTP status number and a readable
 * message. `code` sorts every kind into a status class, and `to_string` builds the message from
 * the kind and its `detail` text. `reply_text` uses `code` to decide how much of that message may
 * be sent back. `internal_error` is the shorthand for making the Internal kind.
 */
#include "server/store/store_error.h"

namespace kelvo::server {

using Kind = StoreError::Kind;

// Cases fall through in groups, so each kind sits next to the kinds that share its status. For
// example, NoSuchBucket lands in the 404 group and BucketTaken in the 409 group. A new kind needs
// a case here and another in `to_string`.
std::uint16_t code(const StoreError& error) {
  switch (error.kind) {
    case Kind::InvalidKey:
    case Kind::InvalidManifest:
    case Kind::ChunkTooLarge:
    case Kind::ChunkHashMismatch:
    case Kind::ChunkLengthMismatch:
    case Kind::InvalidCursor:
    case Kind::InvalidName:
    case Kind::InvalidEmail:
    case Kind::InvalidPassword:
    case Kind::InvalidPhotoHash:
    case Kind::InvalidBucketName:
    case Kind::InvalidFolder:
    case Kind::InvalidPage:
    case Kind::InvalidLinkTtl:
    case Kind::InvalidRequest:
    case Kind::UnknownOperation:
      return 400;
    case Kind::BadCredentials:
    case Kind::BadToken:
      return 401;
    case Kind::OutsideHome:
    case Kind::NotAdmin:
      return 403;
    case Kind::NoSuchKey:
    case Kind::NoSuchChunk:
    case Kind::NoSuchUser:
    case Kind::NoSuchBucket:
    case Kind::NoSuchLink:
    case Kind::NoSuchEntry:
      return 404;
    case Kind::UserExists:
    case Kind::EmailTaken:
    case Kind::BucketTaken:
    case Kind::FolderPublished:
    case Kind::HandleTaken:
    case Kind::LastAdmin:
    case Kind::KeyExists:
      return 409;
    case Kind::LinkExpired:
      return 410;
    case Kind::QuotaExceeded:
      return 413;
    case Kind::MissingChunks:
      return 422;
    case Kind::TooManyAttempts:
    case Kind::TooManyConnections:
      return 429;
    case Kind::Busy:
      return 503;
    case Kind::Internal:
    // Startup failures such as SchemaTooNew, StoreLocked, WrongPhotoKey and InvalidSetting share
    // 500 with Internal. Because of that, `reply_text` replaces their detail with the generic text
    // too.
    case Kind::SchemaTooNew:
    case Kind::StoreLocked:
    case Kind::WrongPhotoKey:
    case Kind::InvalidSetting:
      return 500;
    // OverQuota (an account's byte quota) and InsufficientStorage (a nearly full server disk) give
    // 507. QuotaExceeded, a count limit, gives 413 instead.
    case Kind::OverQuota:
    case Kind::InsufficientStorage:
      return 507;
  }
  // This is reached only when `kind` holds a value outside the listed enumerators, for example one
  // cast from an integer. Such a value counts as a server fault.
  return 500;
}

// Most messages append `detail` unchanged. Kinds such as InvalidCursor, BadCredentials, BadToken,
// NoSuchLink and Busy drop it and give a fixed text. For example, NoSuchKey with detail "a/b"
// gives "no such key: a/b".
std::string to_string(const StoreError& error) {
  const std::string& d = error.detail;
  switch (error.kind) {
    case Kind::InvalidKey:
      return "invalid key: " + d;
    case Kind::InvalidManifest:
      return "invalid manifest: " + d;
    case Kind::ChunkTooLarge:
      // `detail` must be the rejected chunk's length in bytes, written as decimal text.
      return "chunk of " + d + " bytes exceeds the 4 MiB limit";
    case Kind::ChunkHashMismatch:
      return "chunk content does not match its hash " + d;
    case Kind::ChunkLengthMismatch:
      return "chunk length does not match the stored chunk " + d;
    case Kind::InvalidCursor:
      return "invalid cursor";
    case Kind::InvalidName:
      return "invalid user name \"" + d +
             "\": use 1-63 lower-case letters, digits, '.', '_' or '-', starting with a letter or digit";
    case Kind::InvalidEmail:
      return "invalid e-mail address";
    case Kind::InvalidPassword:
      return "invalid password: " + d;
    case Kind::InvalidPhotoHash:
      return "invalid recovery photo hash: " + d;
    case Kind::InvalidBucketName:
      return "invalid bucket name \"" + d +
             "\": use 3-63 lower-case letters, digits or '-', starting and ending with a letter or digit";
    case Kind::InvalidFolder:
      return "invalid folder \"" + d + "\"";
    case Kind::InvalidPage:
      return "invalid page: " + d;
    case Kind::InvalidLinkTtl:
      return "invalid link lifetime: " + d + " seconds";
    case Kind::InvalidRequest:
      return "invalid request: " + d;
    case Kind::UnknownOperation:
      return "unknown operation: " + d;
    case Kind::BadCredentials:
      return "invalid credentials";
    case Kind::BadToken:
      return "invalid or expired token";
    case Kind::OutsideHome:
      return "outside your home: " + d;
    case Kind::NotAdmin:
      return "administrator role required";
    case Kind::NoSuchKey:
      return "no such key: " + d;
    case Kind::NoSuchChunk:
      return "no such chunk: " + d;
    case Kind::NoSuchUser:
      return "no such user: " + d;
    case Kind::NoSuchBucket:
      return "no such bucket: " + d;
    case Kind::NoSuchLink:
      return "no such link";
    case Kind::NoSuchEntry:
      return "no such entry: " + d;
    case Kind::UserExists:
      return "name already taken: " + d;
    case Kind::EmailTaken:
      return "e-mail address already in use";
    case Kind::BucketTaken:
      return "bucket name already taken: " + d;
    case Kind::FolderPublished:
      return "folder already published as bucket " + d;
    case Kind::HandleTaken:
      return "page handle already taken: " + d;
    case Kind::LastAdmin:
      return "cannot remove the last administrator: " + d;
    case Kind::KeyExists:
      return "key already exists: " + d;
    case Kind::LinkExpired:
      return "link expired";
    case Kind::QuotaExceeded:
      return "limit reached: " + d;
    case Kind::MissingChunks:
      return "commit refused: " + d + " chunks missing";
    case Kind::TooManyAttempts:
      return "too many sign-in attempts: try again in " + d + " s";
    case Kind::TooManyConnections:
      return "too many connections for this account (at most " + d + ")";
    case Kind::Busy:
      return "server busy: try again shortly";
    case Kind::Internal:
      return "internal error: " + d;
    case Kind::SchemaTooNew:
      return "database schema is newer than this server: " + d;
    case Kind::StoreLocked:
      return "data directory in use by another process: " + d;
    case Kind::WrongPhotoKey:
      // `detail` is the path of the key file that failed the check, as passed by
      // `check_photo_key`.
      return "the photo key " + d +
             " does not open what this database holds sealed: every server of one database needs the same key; "
             "copy photo.key from the data folder of a server already using it (or, if that key is lost for good, "
             "run kelvo-server adopt-photo-key)";
    case Kind::InvalidSetting:
      return "invalid setting: " + d;
    case Kind::OverQuota:
      return "storage quota exceeded: the account may keep " + d + " bytes";
    case Kind::InsufficientStorage:
      return "insufficient storage: the server's disk is nearly full";
  }
  // This is the same fallback as in `code`, for a kind outside the listed enumerators.
  return "internal error";
}

// Whatever maps to 500 gets one fixed text. For example, Internal with detail "listing
// /var/lib/kelvo: …" becomes "internal error: storage failure", so paths and engine messages stay
// out of the reply. A 4xx or 507 error keeps its full `to_string` message.
std::string reply_text(const StoreError& error) {
  if (code(error) == 500) return "internal error: storage failure";
  return to_string(error);
}

// This takes the text by value and moves it into `detail`.
StoreError internal_error(std::string text) { return {Kind::Internal, std::move(text)}; }

}  // namespace kelvo::server
