// Strict UTF-8 decoding for bytes that come from outside the program (secret store, shared files).
//
// Qt's usual conversions replace malformed sequences with U+FFFD and drop a leading byte-order
// mark; a stored token or home name must instead come back exactly or not at all.
//
//   std::optional<QString> text = decodeUtf8Strict(bytes);
//   if (!text) return std::nullopt;   // not UTF-8: treated as absent
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kelvo {

// decodeUtf8Strict returns the text `bytes` encode, or nothing when they are not valid UTF-8
// (malformed, truncated or overlong sequences, encoded surrogates, code points past U+10FFFF).
// A leading byte-order mark is kept as U+FEFF; NUL bytes are kept.
std::optional<QString> decodeUtf8Strict(const QByteArray& bytes);

}  // namespace kelvo
