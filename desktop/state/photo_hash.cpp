#include "desktop/state/photo_hash.h"

#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <vector>

namespace kelvo {
namespace {

// A photo of 100 megapixels decodes to 400 MB; Qt's default cap of 256 MB would refuse it.
constexpr int allocationLimitMegabytes = 1024;

// Decoders that draw vector content: their pixels depend on the renderer's version.
bool isVectorFormat(const QByteArray& format) {
  for (const char* vector : {"svg", "svgz", "pdf", "eps", "epsf", "epsi", "ps"}) {
    if (format == vector) return true;
  }
  return false;
}

// Span is one input pixel's share of one output pixel along an axis.
struct Span {
  std::size_t output;
  std::uint64_t weight;
};

// Spans lists, for each of `input` pixels along an axis, the output pixels it overlaps and by how
// much. In units of 1/output of an input pixel, input pixel i covers [i*output, (i+1)*output) and
// output pixel o covers [o*input, (o+1)*input): every overlap is a whole number, each input
// pixel's weights sum to `output` and each output pixel's to `input`. The spans of pixel i are
// all[first[i]] up to all[first[i + 1]].
struct Spans {
  std::vector<std::size_t> first;
  std::vector<Span> all;

  Spans(std::uint64_t input, std::uint64_t output) {
    first.reserve(input + 1);
    for (std::uint64_t i = 0; i < input; ++i) {
      first.push_back(all.size());
      const std::uint64_t begin = i * output;
      const std::uint64_t end = begin + output;
      for (std::uint64_t o = begin / input; o < output && o * input < end; ++o) {
        all.push_back({o, std::min(end, (o + 1) * input) - std::max(begin, o * input)});
      }
    }
    first.push_back(all.size());
  }
};

// greyOver returns the grey of a pixel composited over black; `opaque` ignores the alpha byte.
std::uint64_t greyOver(QRgb pixel, bool opaque) {
  const std::uint32_t alpha = opaque ? 255 : static_cast<std::uint32_t>(qAlpha(pixel));
  std::uint32_t r = static_cast<std::uint32_t>(qRed(pixel));
  std::uint32_t g = static_cast<std::uint32_t>(qGreen(pixel));
  std::uint32_t b = static_cast<std::uint32_t>(qBlue(pixel));
  if (alpha != 255) {
    // Premultiplication rounded to nearest (x * a / 255 never falls on a half); at 255 it is x.
    r = (r * alpha + 127) / 255;
    g = (g * alpha + 127) / 255;
    b = (b * alpha + 127) / 255;
  }
  return (77 * r + 150 * g + 29 * b + 128) >> 8;
}

}  // namespace

PhotoHash::Grey PhotoHash::greyOf(const QImage& decoded) {
  // Straight (not premultiplied) 8-bit ARGB: a lossless view of 8-bit sources; the compositing
  // over black is then our own arithmetic rather than a conversion routine's. Opaque RGB32 is
  // read as it is, sparing a copy of a large photo.
  const bool opaque = decoded.format() == QImage::Format_RGB32;
  const QImage image = opaque ? decoded : decoded.convertToFormat(QImage::Format_ARGB32);
  const auto w = static_cast<std::uint64_t>(image.width());
  const auto h = static_cast<std::uint64_t>(image.height());
  const Spans columns(w, width);
  const Spans rows(h, height);

  // A sum stays below 255 * w * h: far inside 64 bits for any image Qt can hold.
  std::array<std::array<std::uint64_t, width>, height> sums{};
  std::array<std::uint64_t, width> rowSums{};
  for (std::uint64_t y = 0; y < h; ++y) {
    rowSums.fill(0);
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(static_cast<int>(y)));
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint64_t grey = greyOver(line[x], opaque);
      for (std::size_t k = columns.first[x]; k < columns.first[x + 1]; ++k) {
        rowSums[columns.all[k].output] += grey * columns.all[k].weight;
      }
    }
    for (std::size_t k = rows.first[y]; k < rows.first[y + 1]; ++k) {
      for (std::size_t c = 0; c < width; ++c) sums[rows.all[k].output][c] += rowSums[c] * rows.all[k].weight;
    }
  }

  // Each output pixel's weights total w * h: its mean rounded half up is
  // floor((2 * sum + w * h) / (2 * w * h)).
  const std::uint64_t area = w * h;
  Grey grey{};
  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      grey[r][c] = static_cast<std::uint8_t>((2 * sums[r][c] + area) / (2 * area));
    }
  }
  return grey;
}

QString PhotoHash::hexOf(const Grey& grey) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t r = 0; r < height; ++r) {
    for (std::size_t c = 0; c + 1 < width; ++c) {
      if (grey[r][c + 1] < grey[r][c]) {
        const std::size_t k = r * 16 + c;
        bytes[k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
      }
    }
  }
  static constexpr char digits[] = "0123456789abcdef";
  QString hex;
  hex.reserve(64);
  for (std::uint8_t b : bytes) {
    hex.append(QLatin1Char(digits[b >> 4]));
    hex.append(QLatin1Char(digits[b & 0x0f]));
  }
  return hex;
}

std::optional<QString> PhotoHash::perceptualHex(const QString& path) {
  QImageReader reader(path);
  reader.setDecideFormatFromContent(true);  // the same bytes decode the same whatever the name
  reader.setAutoTransform(false);           // orientation tags never change the bits
  reader.setAllocationLimit(allocationLimitMegabytes);
  if (isVectorFormat(reader.format().toLower())) return std::nullopt;
  const QImage image = reader.read();
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
  return hexOf(greyOf(image));
}

}  // namespace kelvo
