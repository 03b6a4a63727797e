// HomeRoot: the account's home name as the drive extension keeps it between runs.
//
// The extension learns the home bucket name when it signs in and needs it again at its next start
// before any network answer, to build item keys. The name is kept in ".kelvo/home" of the real
// home directory, read once when the process first uses it and written whenever it changes.
//
//   HomeRoot::shared().setPath(QStringLiteral("alice"));
//   QString key = HomeRoot::shared().prefix() + relativePath;   // "alice/" + ...
#pragma once

#include <QString>

#include <mutex>

namespace kelvo {

class HomeRoot {
 public:
  // shared is the process's instance over ".kelvo/home" in the real home directory, created (and
  // its file read) on first use.
  static HomeRoot& shared();

  // HomeRoot reads the home file at `url`: its UTF-8 text trimmed of whitespace and line breaks
  // at both ends. A missing, unreadable or non-UTF-8 file gives the empty name.
  explicit HomeRoot(QString url);

  HomeRoot(const HomeRoot&) = delete;
  HomeRoot& operator=(const HomeRoot&) = delete;

  // path is the current home name, possibly empty.
  QString path() const;

  // setPath replaces the home name. When it differs from the current one, its UTF-8 bytes (no line
  // break) replace the home file atomically; a failed write is ignored and the new name stays in
  // effect. The ".kelvo" folder is not created here.
  void setPath(const QString& name);

  // prefix is the home name followed by "/", or empty when the name is empty: the key prefix of
  // the account's root folder.
  QString prefix() const;

 private:
  // lock_ guards name_ and the writes of the home file.
  mutable std::mutex lock_;
  // url_ is the path of the home file.
  const QString url_;
  // name_ is the current home name.
  QString name_;
};

}  // namespace kelvo
