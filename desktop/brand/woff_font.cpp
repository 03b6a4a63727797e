/*
 * Unwraps a WOFF 1.0 file into the OpenType font it carries, and can swap that font's name table
 * for one naming another family. sfnt reads each WOFF table entry, inflates compressed tables and
 * hands the list to fontOf, which writes a new table directory followed by the padded table data.
 * withFamily reads an sfnt directory back into the same Table list, drops the name table, appends
 * one built by nameTable and lays the font out again through fontOf; renamed chains the two.
 */
#include "desktop/brand/woff_font.h"

#include <QList>
#include <QtEndian>

#include <algorithm>

namespace kelvo {
namespace {

// Fixed sizes from the WOFF 1.0 and OpenType layouts: the WOFF header and each WOFF table entry,
// then the sfnt header and each table record.
constexpr qsizetype WOFF_HEADER = 44;
constexpr qsizetype WOFF_ENTRY = 20;
constexpr qsizetype SFNT_HEADER = 12;
constexpr qsizetype SFNT_ENTRY = 16;

// Table is one table held by its tag and its uncompressed bytes, the unit passed between the two
// readers and fontOf.
struct Table {
  quint32 tag = 0;
  QByteArray bytes;
};

// Big-endian reads at byte `at`; sfnt and withFamily check the array's length before each read.
quint32 u32(const QByteArray& b, qsizetype at) { return qFromBigEndian<quint32>(b.constData() + at); }
quint16 u16(const QByteArray& b, qsizetype at) { return qFromBigEndian<quint16>(b.constData() + at); }

void put32(QByteArray& b, quint32 v) {
  char raw[4];
  qToBigEndian(v, raw);
  b.append(raw, 4);
}

void put16(QByteArray& b, quint16 v) {
  char raw[2];
  qToBigEndian(v, raw);
  b.append(raw, 2);
}

// The OpenType table checksum: the bytes are zero-padded to a multiple of four and summed as
// big-endian 32-bit words, wrapping on overflow; a 5-byte table gains 3 zero bytes and is summed
// as two words.
quint32 checksum(const QByteArray& bytes) {
  QByteArray padded = bytes;
  padded.append((4 - padded.size() % 4) % 4, '\0');
  quint32 sum = 0;
  for (qsizetype i = 0; i < padded.size(); i += 4) sum += u32(padded, i);
  return sum;
}

// fontOf lays `tables` out as an OpenType font of `flavor`, in tag order, each on four bytes.
QByteArray fontOf(quint32 flavor, QList<Table> tables) {
  std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.tag < b.tag; });
  const auto count = quint16(tables.size());
  // power becomes the largest power of two not above count, and log its base-2 logarithm; for 11
  // tables, power is 8 and log is 3, so the header records 128, 3 and 11*16-128 = 48.
  quint16 power = 1;
  quint16 log = 0;
  while (power * 2 <= count) power *= 2, ++log;
  QByteArray out;
  put32(out, flavor);
  put16(out, count);
  put16(out, quint16(power * 16));
  put16(out, log);
  put16(out, quint16(count * 16 - power * 16));
  // The first table starts right after the directory, and each later offset advances by the
  // previous table's length rounded up to four, matching the padding appended below.
  quint32 offset = quint32(SFNT_HEADER + SFNT_ENTRY * count);
  for (const Table& t : tables) {
    put32(out, t.tag);
    put32(out, checksum(t.bytes));
    put32(out, offset);
    put32(out, quint32(t.bytes.size()));
    offset += quint32((t.bytes.size() + 3) / 4 * 4);
  }
  for (const Table& t : tables) {
    out.append(t.bytes);
    out.append((4 - t.bytes.size() % 4) % 4, '\0');
  }
  return out;
}

// utf16 is `text` as UTF-16 big-endian, the encoding of the name table's Windows records.
QByteArray utf16(const QString& text) {
  QByteArray out;
  for (QChar c : text) put16(out, c.unicode());
  return out;
}

// nameTable names `family` with style "Regular" in Windows (Unicode BMP, US English) records.
QByteArray nameTable(const QString& family) {
  // For family "Outfit latin-ext", the records for name IDs 1, 2, 4 and 6 read "Outfit latin-ext",
  // "Regular", "Outfit latin-ext Regular" and "Outfitlatin-ext-Regular".
  QString postscript = family;
  postscript.remove(u' ');
  const QList<std::pair<quint16, QByteArray>> names = {
      {1, utf16(family)},
      {2, utf16(QStringLiteral("Regular"))},
      {4, utf16(family + QStringLiteral(" Regular"))},
      {6, utf16(postscript + QStringLiteral("-Regular"))},
  };
  QByteArray out;
  put16(out, 0);
  put16(out, quint16(names.size()));
  // String storage starts after the 6-byte header and 12 bytes per record, which is 54 for these
  // four records; each record's length and offset count bytes within that storage.
  put16(out, quint16(6 + 12 * names.size()));
  QByteArray strings;
  for (const auto& [id, text] : names) {
    put16(out, 3);       // Windows
    put16(out, 1);       // Unicode BMP
    put16(out, 0x0409);  // US English
    put16(out, id);
    put16(out, quint16(text.size()));
    put16(out, quint16(strings.size()));
    strings.append(text);
  }
  return out + strings;
}

// tagOf packs four characters into a big-endian word, so it compares directly with tags read by
// u32.
constexpr quint32 tagOf(const char (&t)[5]) {
  return quint32(quint8(t[0])) << 24 | quint32(quint8(t[1])) << 16 | quint32(quint8(t[2])) << 8 | quint8(t[3]);
}

}  // namespace

std::optional<QByteArray> WoffFont::sfnt(const QByteArray& woff) {
  // The WOFF header gives the signature at 0, the flavor at 4 and the table count at 12; each
  // entry holds the tag, offset, stored length and original length at +0, +4, +8 and +12.
  if (woff.size() < WOFF_HEADER || u32(woff, 0) != tagOf("wOFF")) return std::nullopt;
  const quint16 count = u16(woff, 12);
  if (count == 0 || woff.size() < WOFF_HEADER + WOFF_ENTRY * qsizetype(count)) return std::nullopt;
  QList<Table> tables;
  for (qsizetype i = 0; i < count; ++i) {
    const qsizetype entry = WOFF_HEADER + WOFF_ENTRY * i;
    const qint64 offset = u32(woff, entry + 4);
    const qint64 stored = u32(woff, entry + 8);
    const qint64 length = u32(woff, entry + 12);
    // The values are widened to 64 bits so that offset plus length cannot wrap before the bounds
    // check; a stored length equal to the original means the table was kept uncompressed.
    if (offset + stored > woff.size() || stored > length) return std::nullopt;
    QByteArray bytes = woff.mid(offset, stored);
    if (stored < length) {
      // A compressed table is a zlib stream; qUncompress wants its length in front.
      QByteArray framed;
      put32(framed, quint32(length));
      bytes = qUncompress(framed + bytes);
      // A stream that inflates to any other length is rejected.
      if (bytes.size() != length) return std::nullopt;
    }
    tables.append(Table{u32(woff, entry), bytes});
  }
  return fontOf(u32(woff, 4), tables);
}

std::optional<QByteArray> WoffFont::withFamily(const QByteArray& sfnt, const QString& family) {
  if (sfnt.size() < SFNT_HEADER) return std::nullopt;
  const quint16 count = u16(sfnt, 4);
  if (sfnt.size() < SFNT_HEADER + SFNT_ENTRY * qsizetype(count)) return std::nullopt;
  QList<Table> tables;
  for (qsizetype i = 0; i < count; ++i) {
    const qsizetype entry = SFNT_HEADER + SFNT_ENTRY * i;
    const quint32 tag = u32(sfnt, entry);
    const qint64 offset = u32(sfnt, entry + 8);
    const qint64 length = u32(sfnt, entry + 12);
    if (offset + length > sfnt.size()) return std::nullopt;
    // Every table except the old name table is copied unchanged; fontOf recomputes checksums and
    // offsets.
    if (tag != tagOf("name")) tables.append(Table{tag, sfnt.mid(offset, length)});
  }
  tables.append(Table{tagOf("name"), nameTable(family)});
  return fontOf(u32(sfnt, 0), tables);
}

std::optional<QByteArray> WoffFont::renamed(const QByteArray& woff, const QString& family) {
  const std::optional<QByteArray> font = sfnt(woff);
  return font ? withFamily(*font, family) : std::nullopt;
}

}  // namespace kelvo
