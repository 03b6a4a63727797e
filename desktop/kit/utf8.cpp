#include "desktop/kit/utf8.h"

#include <QStringDecoder>

namespace kelvo {

std::optional<QString> decodeUtf8Strict(const QByteArray& bytes) {
  // Stateless: the whole input is one message, a truncated tail is an error, not a pending state.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QString canonicalText(const QString& text) { return text.normalized(QString::NormalizationForm_C); }

bool sameText(const QString& a, const QString& b) { return a == b || canonicalText(a) == canonicalText(b); }

}  // namespace kelvo
