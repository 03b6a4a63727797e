#include "desktop/state/photo_hash.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <functional>
#include <random>

namespace kelvo {
namespace {

const QString zeros(64, u'0');
const QString ones(64, u'f');

class PhotoHashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString pathOf(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

  // saved writes `image` as a file in `format` and returns its path.
  QString saved(const QImage& image, const char* name, const char* format = "png") {
    const QString path = pathOf(name);
    EXPECT_TRUE(image.save(path, format)) << name;
    return path;
  }

  QString written(const char* name, const QByteArray& bytes) {
    const QString path = pathOf(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }

 private:
  QTemporaryDir dir_;
};

QImage filled(int w, int h, QColor color) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(color);
  return image;
}

// greyRamp is an image whose grey at column x is level(x) in every row.
QImage greyRamp(int w, int h, const std::function<int(int)>& level) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(level(x), level(x), level(x)));
  }
  return image;
}

TEST_F(PhotoHashTest, FixedFileHasAFixedHash) {
  // A 40 x 30 RGBA PNG with a translucent corner and a transparent hole. Registered photos are
  // checked against this hash on every machine: it must never change.
  EXPECT_EQ(PhotoHash::perceptualHex(QStringLiteral(KELVO_TEST_DATA "/photo_40x30.png")),
            QStringLiteral("26d226d624bc6db069744af7592bc6ca9349b2c9d65a449244926492693465b4"));
}

TEST_F(PhotoHashTest, KnownImagesGiveKnownBits) {
  struct Case {
    const char* name;
    QImage image;
    QString hash;
  };
  const Case cases[] = {
      {"uniform grey", filled(64, 48, QColor(128, 128, 128)), zeros},
      {"uniform red", filled(5, 3, Qt::red), zeros},
      {"one pixel", filled(1, 1, QColor(200, 10, 10)), zeros},
      {"fully transparent", filled(30, 30, QColor(255, 255, 255, 0)), zeros},
      {"brightness falling to the right", greyRamp(170, 20, [](int x) { return 255 - x; }), ones},
      {"brightness rising to the right", greyRamp(170, 20, [](int x) { return x; }), zeros},
      {"falling, not a multiple of 17", greyRamp(50, 7, [](int x) { return 250 - 5 * x; }), ones},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PhotoHash::perceptualHex(saved(c.image, "known.png")), c.hash);
  }
}

// referenceGrey is the area average computed the slow way, output pixel by output pixel, over
// the grey values the hash takes from each input pixel.
PhotoHash::Grey referenceGrey(const QImage& image) {
  const long w = image.width();
  const long h = image.height();
  PhotoHash::Grey grey{};
  for (long r = 0; r < 16; ++r) {
    for (long c = 0; c < 17; ++c) {
      // Output pixel (c, r) covers [c*w/17, (c+1)*w/17) x [r*h/16, (r+1)*h/16); measure in 1/(17*16).
      long sum = 0;
      for (long y = 0; y < h; ++y) {
        const long wy = std::max(0L, std::min((r + 1) * h, (y + 1) * 16) - std::max(r * h, y * 16));
        for (long x = 0; x < w && wy > 0; ++x) {
          const long wx = std::max(0L, std::min((c + 1) * w, (x + 1) * 17) - std::max(c * w, x * 17));
          const QRgb p = image.pixel(static_cast<int>(x), static_cast<int>(y));
          const long a = qAlpha(p);
          auto over = [a](long v) { return (v * a + 127) / 255; };
          const long g = (77 * over(qRed(p)) + 150 * over(qGreen(p)) + 29 * over(qBlue(p)) + 128) >> 8;
          sum += g * wx * wy;
        }
      }
      grey[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
          static_cast<std::uint8_t>((2 * sum + w * h) / (2 * w * h));
    }
  }
  return grey;
}

TEST_F(PhotoHashTest, ResamplingIsTheExactAreaAverage) {
  std::mt19937 random(7);
  for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {17, 16}, {34, 32}, {40, 30}, {35, 33}, {100, 7}, {16, 17}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) image.setPixel(x, y, random());
    }
    EXPECT_EQ(PhotoHash::greyOf(image), referenceGrey(image));
  }
}

TEST_F(PhotoHashTest, WhatIsNotARasterImageHasNoHash) {
  EXPECT_EQ(PhotoHash::perceptualHex(written("notes.txt", "Questa non è un'immagine.\n")), std::nullopt);
  EXPECT_EQ(PhotoHash::perceptualHex(written("empty.png", "")), std::nullopt);
  EXPECT_EQ(PhotoHash::perceptualHex(written("drawing.svg",
                                             R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20">)"
                                             R"(<rect width="10" height="20" fill="white"/></svg>)")),
            std::nullopt);
  QFile fixed(QStringLiteral(KELVO_TEST_DATA "/photo_40x30.png"));
  ASSERT_TRUE(fixed.open(QIODevice::ReadOnly));
  EXPECT_EQ(PhotoHash::perceptualHex(written("cut.png", fixed.readAll().left(60))), std::nullopt);
  EXPECT_EQ(PhotoHash::perceptualHex(QStringLiteral("/nonexistent/photo.png")), std::nullopt);
}

TEST_F(PhotoHashTest, TheFileNameDoesNotChooseTheDecoder) {
  QFile fixed(QStringLiteral(KELVO_TEST_DATA "/photo_40x30.png"));
  ASSERT_TRUE(fixed.open(QIODevice::ReadOnly));
  const QByteArray png = fixed.readAll();
  EXPECT_EQ(PhotoHash::perceptualHex(written("photo.jpg", png)),
            QStringLiteral("26d226d624bc6db069744af7592bc6ca9349b2c9d65a449244926492693465b4"));
}

// withOrientation inserts, right after the start-of-image marker of a JPEG file, an Exif segment
// whose only tag is the orientation `value` (6: rotate 90 degrees clockwise to display).
QByteArray withOrientation(const QByteArray& jpeg, char value) {
  const QByteArray exif(
      "\xff\xe1\x00\x22"                  // APP1, 34 bytes with this length
      "Exif\x00\x00"                      // Exif identifier
      "MM\x00\x2a\x00\x00\x00\x08"        // big-endian TIFF header, IFD at 8
      "\x00\x01"                          // one entry:
      "\x01\x12\x00\x03\x00\x00\x00\x01"  //   orientation, SHORT, count 1
      "\x00\x00\x00\x00"                  //   value (set below), padding
      "\x00\x00\x00\x00",                 // no next IFD
      36);
  QByteArray tagged = jpeg.left(2) + exif + jpeg.mid(2);
  tagged[2 + 4 + 6 + 8 + 2 + 8 + 1] = value;
  return tagged;
}

TEST_F(PhotoHashTest, OrientationTagsAreIgnored) {
  const QString plain = saved(greyRamp(170, 20, [](int x) { return 255 - x; }), "plain.jpg", "jpg");
  QFile file(plain);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString tagged = written("tagged.jpg", withOrientation(file.readAll(), 6));
  QImageReader viewer(tagged);  // what an image viewer shows: the tag is there and applies
  viewer.setAutoTransform(true);
  ASSERT_EQ(viewer.read().size(), QSize(20, 170));

  const auto hash = PhotoHash::perceptualHex(plain);
  EXPECT_EQ(hash, ones) << "the ramp survives JPEG coding";
  EXPECT_EQ(PhotoHash::perceptualHex(tagged), hash);
}

}  // namespace
}  // namespace kelvo
