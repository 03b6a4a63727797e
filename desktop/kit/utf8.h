// Text that comes from outside the program: strict UTF-8 decoding, and the one way names are
// compared.
//
// Qt's usual conversions replace malformed sequences with U+FFFD and drop a leading byte-order
// mark; a stored token or home name must instead come back exactly or not at all.
//
// The same name may arrive spelt in two ways: "é" as one character (as most systems type it) or
// as "e" and a combining accent (as macOS file names are kept). Names are therefore compared in
// one Unicode normalization, form C, while the spelling the server keeps is what is sent back to
// it.
//
//   std::optional<QString> text = decodeUtf8Strict(bytes);
//   if (!text) return std::nullopt;   // not UTF-8: treated as absent
//   if (sameText(typed, shown)) return;  // "café" typed either way is the same name
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <utility>

namespace kelvo {

// decodeUtf8Strict returns the text `bytes` encode, or nothing when they are not valid UTF-8
// (malformed, truncated or overlong sequences, encoded surrogates, code points past U+10FFFF).
// A leading byte-order mark is kept as U+FEFF; NUL bytes are kept.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

// canonicalText is `text` in Unicode normalization form C: canonically equivalent texts come out
// the same.
QString canonicalText(const QString& text);

// sameText is true when `a` and `b` are canonically equivalent.
bool sameText(const QString& a, const QString& b);

// findSameKey is the entry of `map` whose key is canonically equivalent to `key` (the exact
// spelling first), or the end; `map` holds at most one key of each canonical form.
template <typename Map>
typename Map::const_iterator findSameKey(const Map& map, const QString& key) {
  if (const auto exact = map.constFind(key); exact != map.cend()) return exact;
  const QString wanted = canonicalText(key);
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (canonicalText(it.key()) == wanted) return it;
  }
  return map.cend();
}

// mergeSameKeys maps each key of `entries` to its value, in order: an entry whose key is
// canonically equivalent to an earlier one replaces it, spelling included.
template <typename V>
QMap<QString, V> mergeSameKeys(const QList<std::pair<QString, V>>& entries) {
  QMap<QString, V> merged;
  QHash<QString, QString> spellingOf;  // canonical form -> the key kept in `merged`
  for (const auto& [key, value] : entries) {
    QString& spelling = spellingOf[canonicalText(key)];
    if (!spelling.isNull() && spelling != key) merged.remove(spelling);
    spelling = key;
    merged.insert(key, value);
  }
  return merged;
}

}  // namespace kelvo
