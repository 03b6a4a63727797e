// Crash-safe, private file writes and bounded reads for the small files kept in ~/.kelvo.
//
// Every file written here may hold a secret or be read by another process at any moment, so a
// write goes to a fresh temporary file that is private (0600) before its first byte, is flushed
// to disk, and then replaces the target in one rename: readers see the old or the new content,
// never a mix, and nobody else ever sees the bytes.
//
//   if (auto done = writeFileAtomically(path, bytes); !done) log(toString(done.error()));
//   auto bytes = readWholeFile(path, 1 << 20);
#pragma once

#include <QByteArray>
#include <QString>

#include <expected>

namespace kelvo {

// FileError is a failed file-system call: which call, on which path, and its errno value.
struct FileError {
  QString operation;  // "open", "write", "rename", ...
  QString path;
  int code = 0;  // errno
};

// toString is "{operation} {path}: {system text}", e.g. "mkdir /home/a/.kelvo: Permission denied".
QString toString(const FileError& error);

// makeFolders creates `path` and any missing parents with `mode` (less the umask); an existing
// folder is fine, an existing non-folder is an error.
[[nodiscard]] std::expected<void, FileError> makeFolders(const QString& path, unsigned mode = 0700);

// writeFileAtomically replaces the file at `path` with `bytes`: a temporary file beside it,
// created with O_EXCL and mode 0600, is written, fsynced, given `mode` and renamed over `path`;
// the folder is then synced. The result has `mode` (0600 unless asked otherwise), whatever the
// old file had. The folder must exist. On failure the temporary file is removed and the old file
// is untouched.
[[nodiscard]] std::expected<void, FileError> writeFileAtomically(const QString& path, const QByteArray& bytes,
                                                                 unsigned mode = 0600);

// appendToPrivateFile appends `bytes` to the file at `path` in one write call (so lines of
// concurrent writers stay whole), creating the file with mode 0600. It never follows a symbolic
// link at `path`, and refuses (EPERM) anything but a regular file of this user: a log with a
// fixed name in a folder every user can write may have been planted by someone else.
[[nodiscard]] std::expected<void, FileError> appendToPrivateFile(const QString& path, const QByteArray& bytes);

// readWholeFile returns the content of the regular file at `path`; a larger file than
// `maxBytes` fails with EFBIG rather than filling memory.
[[nodiscard]] std::expected<QByteArray, FileError> readWholeFile(const QString& path, qsizetype maxBytes);

}  // namespace kelvo
