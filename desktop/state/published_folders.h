// The published folders of the account (folder → S3 bucket), as the server lists them.
//
//   if (auto bindings = bindingsFromJson(reply)) store.setBindings(*bindings);
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

namespace kelvo {

// bindingsFromJson reads the listing: an array of objects whose members are all strings.
// Elements with both "folder" (relative to the account's root) and "bucket" map the one to the
// other, a later element replacing an earlier one of the same folder (compared canonically,
// desktop/kit/utf8.h); elements lacking either are passed over and
// other members ignored. Anything else (not JSON, another shape, any value that is not a
// string) gives nothing.
std::optional<QMap<QString, QString>> bindingsFromJson(const QByteArray& json);

}  // namespace kelvo
