// UploadWalk: what a drop of local files and folders uploads.
//
// Each dropped item is walked with its own name as its relative path. Folders are recreated
// below the folder being shown: each file becomes one upload, and each folder with nothing in it
// (or that cannot be read) becomes one folder creation. Symbolic links are followed, but no
// folder is entered twice within one dropped item (folders are told apart by device and inode),
// so a link back to a parent folder ends instead of recursing forever. ".DS_Store" files that
// other systems leave behind are never uploaded.
//
// The walk reads the file system and can take a while on a large tree: run it off the UI thread.
//
//   UploadWalk plan = UploadWalk::of({QStringLiteral("/home/me/Photos")});
//   for (const auto& file : plan.files) upload(file.path, base + file.relativePath);
//   for (const auto& folder : plan.emptyFolders) createFolder(base + folder);
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kelvo {

struct UploadWalk {
  struct File {
    // path is the local path to read.
    QString path;
    // relativePath is the dropped item's name, then the names of the folders below it, joined
    // by "/".
    QString relativePath;
    friend bool operator==(const File&, const File&) = default;
  };

  // emptyFolders are the relative paths of folders to create, in walk order.
  QStringList emptyFolders;
  // files are the files to upload, in walk order.
  QList<File> files;

  // of walks `paths` in the order given. Items that do not exist (after following links) are
  // skipped; a folder's children come in the order the file system lists them, hidden ones
  // included. Blocking.
  static UploadWalk of(const QStringList& paths);
};

}  // namespace kelvo
