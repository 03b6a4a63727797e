// ItemMap: stable identifiers for the drive extension's items, kept across restarts.
//
// The extension must give every file and folder it shows an identifier that survives renames,
// moves and restarts, and find the item again from it. ItemMap is that two-way table between
// identifiers and item paths ("/"-separated, no trailing "/"), written through to
// ".kelvo/fp-ids.json" in the real home directory on every change. A path may be known once as a
// folder and once as a file: two items, two identifiers. The file is read once, when the process
// first uses the map; afterwards memory is the truth and the file is never re-read.
//
//   QString id = ItemMap::shared().identifier(QStringLiteral("Photos/2024"), true);
//   ItemMap::shared().rename(QStringLiteral("Photos"), QStringLiteral("Pictures"), true);
//   ItemMap::shared().resolve(id);   // {"Pictures/2024", folder}: same identifier
//
// Every operation holds one lock from start to end, file write included, so operations are atomic
// with respect to each other within one process; between processes only the atomic replacement of
// the file keeps readers safe.
#pragma once

#include <QHash>
#include <QString>

#include <mutex>
#include <optional>

namespace kelvo {

class ItemMap {
 public:
  // Entry is what an identifier stands for.
  struct Entry {
    QString path;
    bool folder = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // shared is the process's map over ".kelvo/fp-ids.json" in the real home directory, created (and
  // its file read) on first use.
  static ItemMap& shared();

  // ItemMap loads the map kept at `url`: {"byId":{"<id>":{"path":"...","folder":bool},...}}, every
  // member required. A missing, unreadable or invalid file gives an empty map; nothing is reported.
  // When the file names two identifiers for one item, the one that sorts last is indexed.
  explicit ItemMap(QString url);

  ItemMap(const ItemMap&) = delete;
  ItemMap& operator=(const ItemMap&) = delete;

  // identifier returns the identifier of the item, making a new one (a random UUID in upper-case
  // 8-4-4-4-12 form) and saving the file when the item has none yet.
  QString identifier(const QString& path, bool folder);

  // resolve returns the item `identifier` stands for, or nothing.
  std::optional<Entry> resolve(const QString& identifier) const;

  // adopt records `id` for the item and saves the file, unless `id` is already known or the item
  // already has an identifier: then nothing changes. `id` is stored as given.
  void adopt(const QString& id, const QString& path, bool folder);

  // rename moves the item at `path` to `to`, and for a folder every item below it (of either kind):
  // "A/x" becomes "B/x" when folder A becomes B, while "AB" stays. Identifiers never change; an
  // item already at a destination loses its index entry to the moved one. The file is saved even
  // when nothing moved.
  void rename(const QString& path, const QString& to, bool folder);

  // remove forgets the item at `path`, and for a folder every item below it. The file is saved even
  // when nothing was removed.
  void remove(const QString& path, bool folder);

 private:
  // selected returns the identifiers whose entries rename and remove act on.
  QList<QString> selected(const QString& path, bool folder) const;
  // save writes the whole of byId_ to url_; failures are ignored (memory stays the truth), and the
  // ".kelvo" folder is not created here.
  void save() const;

  // lock_ is held by every operation for its whole duration.
  mutable std::mutex lock_;
  // url_ is the path of the map file.
  const QString url_;
  // byId_ maps identifier to entry; it is what the file holds.
  QHash<QString, Entry> byId_;
  // byPath_ maps path key ("d:" + path for a folder, "f:" + path for a file) to identifier; an
  // index over byId_, never stored.
  QHash<QString, QString> byPath_;
};

}  // namespace kelvo
