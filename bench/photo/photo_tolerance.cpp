// bench_photo_tolerance: the distances, in bits, between the recovery-photo hash of an image and
// the hashes of its resized and recompressed copies, and between the hashes of unrelated images.
// The server accepts a photo whose hash is within its tolerance of the registered one: these
// figures say how small that tolerance can be for genuine copies and how far it stays from
// other images.
//
//   bench_photo_tolerance [--scenes N] IMAGE...
//
// Besides the files given, N painted scenes (soft shapes, gradients and grain, each from its
// own seed) stand in for unrelated photographs.
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/state/photo_hash.h"

namespace {

using kelvo::PhotoHash;
using Bits = std::array<std::uint8_t, 32>;

// Parses the 64 hex digits of the photo hash, two at a time, into 32 bytes, so a hash carries 256
// bits; byte i comes from digits 2i and 2i+1.
Bits bits_of(const QImage& image) {
  const QString hex = PhotoHash::hexOf(PhotoHash::greyOf(image));
  Bits bits{};
  for (std::size_t i = 0; i < bits.size(); ++i)
    bits[i] = static_cast<std::uint8_t>(hex.mid(static_cast<int>(2 * i), 2).toUInt(nullptr, 16));
  return bits;
}

// Hamming distance: XOR of each byte pair, then the count of differing bits, so the result runs
// from 0 (same hash) to 256.
unsigned distance(const Bits& a, const Bits& b) {
  unsigned d = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    d += static_cast<unsigned>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
  return d;
}

QImage scaled(const QImage& image, double factor) {
  // Both axes take the same factor, truncated and kept at one pixel at least: a 3 by 2 image at
  // 0.25 gives 0 by 0, which becomes 1 by 1.
  return image.scaled(std::max(1, static_cast<int>(image.width() * factor)),
                      std::max(1, static_cast<int>(image.height() * factor)), Qt::IgnoreAspectRatio,
                      Qt::SmoothTransformation);
}

// opaque composites an image over black, as the hash does: JPEG has no transparency, and
// dropping the alpha channel instead would show colours the hash never sees.
QImage opaque(const QImage& image) {
  // Without alpha the pixels are kept as they are and only the format changes.
  if (!image.hasAlphaChannel()) return image.convertToFormat(QImage::Format_RGB32);
  QImage flat(image.size(), QImage::Format_RGB32);
  flat.fill(Qt::black);
  QPainter painter(&flat);
  painter.drawImage(0, 0, image);
  return flat;
}

QImage recompressed(const QImage& image, int quality) {
  // The JPEG round trip runs in memory, so the copy carries exactly the loss of one encode and
  // decode at `quality`.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  opaque(image).save(&buffer, "JPEG", quality);
  QImage decoded;
  decoded.loadFromData(bytes, "JPEG");
  return decoded;
}

// scene paints an image of soft coloured shapes on a gradient, with grain, from `seed`.
QImage scene(unsigned seed) {
  // Every pick draws from one generator in a fixed order, so a seed always yields the same scene,
  // and reordering the picks changes every scene.
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  QImage image(1600, 1200, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The gradient runs between random points on the top and bottom edges and fills the whole image,
  // so no pixel is left from the unfilled buffer.
  QLinearGradient sky(pick(0, 1600), 0, pick(0, 1600), 1200);
  sky.setColorAt(0, QColor(pick(0, 255), pick(0, 255), pick(0, 255)));
  sky.setColorAt(1, QColor(pick(0, 255), pick(0, 255), pick(0, 255)));
  painter.fillRect(image.rect(), sky);
  for (int i = 0; i < 40; ++i) {
    const QPointF centre(pick(0, 1600), pick(0, 1200));
    const int radius = pick(40, 500);
    QRadialGradient blob(centre, radius);
    blob.setColorAt(0, QColor(pick(0, 255), pick(0, 255), pick(0, 255), pick(120, 255)));
    blob.setColorAt(1, QColor(pick(0, 255), pick(0, 255), pick(0, 255), 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(blob);
    // Every third shape is a rectangle with its corner at the centre; the rest are ellipses, 0.8
    // as tall as wide.
    if (i % 3 == 0)
      painter.drawRect(QRectF(centre, QSizeF(radius * 1.5, radius)));
    else
      painter.drawEllipse(centre, radius, radius * 0.8);
  }
  // The painter has to finish before the scanlines are written directly, or its pending drawing
  // could land over the grain.
  painter.end();
  for (int y = 0; y < image.height(); ++y) {
    // Format_RGB32 stores one QRgb per pixel, so a scanline can be read as an array of QRgb.
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      // One offset for all three channels shifts brightness without tinting; values clamp, so 250
      // plus 12 gives 255.
      const int grain = pick(-12, 12);
      const QRgb p = line[x];
      line[x] = qRgb(std::clamp(qRed(p) + grain, 0, 255), std::clamp(qGreen(p) + grain, 0, 255),
                     std::clamp(qBlue(p) + grain, 0, 255));
    }
  }
  return image;
}

// One kind of derived copy: its column name and the function that builds it from the original.
struct Copy {
  const char* name;
  std::function<QImage(const QImage&)> make;
};

// Running figures for one kind of copy: the mean is sum divided by count.
struct Figures {
  unsigned max = 0;
  double sum = 0;
  std::size_t count = 0;
  void add(unsigned d) {
    max = std::max(max, d);
    sum += d;
    ++count;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The application object is created first; all the image loading, painting and JPEG work below
  // runs under it.
  QGuiApplication app(argc, argv);
  int scenes = 40;
  std::vector<std::pair<std::string, QImage>> images;
  std::set<QByteArray> seen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // `--scenes` takes the next argument as the count; as the last argument, with nothing after
    // it, it is taken for a file name.
    if (arg == "--scenes" && i + 1 < argc) {
      scenes = std::stoi(argv[++i]);
      continue;
    }
    QFile file(QString::fromStdString(arg));
    if (!file.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "skipped %s: not readable\n", arg.c_str());
      continue;
    }
    const QByteArray bytes = file.readAll();
    // The same file found twice is no pair of unrelated images.
    if (!seen.insert(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)).second) continue;
    QImage image;
    // Without a format argument, Qt guesses the format from the bytes.
    if (!image.loadFromData(bytes) || image.isNull()) {
      std::fprintf(stderr, "skipped %s: not a readable image\n", arg.c_str());
      continue;
    }
    images.emplace_back(arg, std::move(image));
  }
  // Scenes use seeds 1 to N, so the same N gives the same scenes on every run.
  for (int s = 1; s <= scenes; ++s) images.emplace_back("scene " + std::to_string(s), scene(static_cast<unsigned>(s)));

  // Each image gets every copy below, and the table columns follow this order.
  const Copy copies[] = {
      {"50 %", [](const QImage& i) { return scaled(i, 0.5); }},
      {"200 %", [](const QImage& i) { return scaled(i, 2.0); }},
      {"25 %", [](const QImage& i) { return scaled(i, 0.25); }},
      {"JPEG q90", [](const QImage& i) { return recompressed(i, 90); }},
      {"JPEG q75", [](const QImage& i) { return recompressed(i, 75); }},
      {"JPEG q60", [](const QImage& i) { return recompressed(i, 60); }},
      {"50 % + JPEG q75", [](const QImage& i) { return recompressed(scaled(i, 0.5), 75); }},
      {"200 % + JPEG q60", [](const QImage& i) { return recompressed(scaled(i, 2.0), 60); }},
  };
  std::vector<Bits> originals;
  std::vector<Figures> by_copy(std::size(copies));
  std::vector<unsigned> all_copies;
  for (const auto& [name, image] : images) {
    originals.push_back(bits_of(image));
    // Only the last 40 characters of a long name are printed: a 50-character path starts at
    // character 10; shorter names are printed whole.
    std::printf("%-40s", name.substr(std::max<std::size_t>(name.size(), 40) - 40).c_str());
    for (std::size_t c = 0; c < std::size(copies); ++c) {
      // originals.back() is the hash of the image just pushed, so every distance compares a copy
      // with its own original.
      const unsigned d = distance(originals.back(), bits_of(copies[c].make(image)));
      by_copy[c].add(d);
      all_copies.push_back(d);
      std::printf(" %3u", d);
    }
    std::printf("\n");
  }
  std::printf("\ncopies of the same image (bits), over %zu images:\n", images.size());
  for (std::size_t c = 0; c < std::size(copies); ++c)
    std::printf("  %-18s max %3u  mean %5.2f\n", copies[c].name, by_copy[c].max, by_copy[c].sum / by_copy[c].count);

  // Only hashes the server would register (at least 32 ones and 32 zeros) can be matched.
  auto registrable = [](const Bits& bits) {
    unsigned ones = 0;
    for (std::uint8_t b : bits) ones += static_cast<unsigned>(std::popcount(static_cast<unsigned>(b)));
    // With 256 bits this accepts 32 to 224 ones.
    return ones >= 32 && ones <= 256 - 32;
  };
  std::vector<unsigned> unrelated;
  std::vector<std::tuple<unsigned, std::size_t, std::size_t>> closest;
  for (std::size_t a = 0; a < originals.size(); ++a) {
    // An unregistrable image is reported once, here; as the partner b it is skipped without a
    // message.
    if (!registrable(originals[a])) {
      std::printf("not registrable (too uniform): %s\n", images[a].first.c_str());
      continue;
    }
    // Starting b at a + 1 counts each unordered pair once: k registrable images give k(k - 1) / 2
    // pairs.
    for (std::size_t b = a + 1; b < originals.size(); ++b) {
      if (!registrable(originals[b])) continue;
      unrelated.push_back(distance(originals[a], originals[b]));
      closest.emplace_back(unrelated.back(), a, b);
    }
  }
  // Tuples order by distance first, then by the two indices, so the first three are the nearest
  // unrelated pairs.
  std::sort(closest.begin(), closest.end());
  for (std::size_t i = 0; i < std::min<std::size_t>(3, closest.size()); ++i) {
    const auto& [d, a, b] = closest[i];
    std::printf("closest unrelated: %3u bits: %s / %s\n", d, images[a].first.c_str(), images[b].first.c_str());
  }
  std::sort(unrelated.begin(), unrelated.end());
  std::sort(all_copies.begin(), all_copies.end());
  // The percentile is the element at the truncated index q(n - 1): with 101 values, q = 0.01 gives
  // index 1 and q = 0.5 gives index 50.
  auto at = [](const std::vector<unsigned>& v, double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
  std::printf("\nunrelated pairs: %zu, min %u, 1st percentile %u, median %u\n", unrelated.size(), unrelated.front(),
              at(unrelated, 0.01), at(unrelated, 0.5));
  std::printf("all copies: %zu, median %u, 95th percentile %u, 99th percentile %u, max %u\n", all_copies.size(),
              at(all_copies, 0.5), at(all_copies, 0.95), at(all_copies, 0.99), all_copies.back());
  for (unsigned tolerance : {4u, 6u, 8u, 10u, 12u, 16u}) {
    // A copy counts as accepted when its distance is at most the tolerance, the bound itself
    // included.
    const auto accepted =
        std::count_if(all_copies.begin(), all_copies.end(), [&](unsigned d) { return d <= tolerance; });
    std::printf("  tolerance %2u: %5.1f %% of copies accepted\n", tolerance, 100.0 * accepted / all_copies.size());
  }
  return 0;
}
