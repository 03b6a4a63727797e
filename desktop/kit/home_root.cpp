#include "desktop/kit/home_root.h"

#include "desktop/kit/drive_config.h"
#include "desktop/kit/safe_file.h"
#include "desktop/kit/utf8.h"

namespace kelvo {
namespace {

// A home name is a bucket name; a file much larger than that is not a home file.
constexpr qsizetype maxHomeBytes = 64 * 1024;

QString readName(const QString& url) {
  auto bytes = readWholeFile(url, maxHomeBytes);
  if (!bytes) return {};
  return decodeUtf8Strict(*bytes).value_or(QString()).trimmed();
}

}  // namespace

HomeRoot& HomeRoot::shared() {
  static HomeRoot instance(DriveConfig::sharedPath(QStringLiteral("home")));
  return instance;
}

HomeRoot::HomeRoot(QString url) : url_(std::move(url)), name_(readName(url_)) {}

QString HomeRoot::path() const {
  std::lock_guard guard(lock_);
  return name_;
}

void HomeRoot::setPath(const QString& name) {
  std::lock_guard guard(lock_);
  if (name == name_) return;
  name_ = name;
  (void)writeFileAtomically(url_, name_.toUtf8());
}

QString HomeRoot::prefix() const {
  std::lock_guard guard(lock_);
  return name_.isEmpty() ? QString() : name_ + u'/';
}

}  // namespace kelvo
