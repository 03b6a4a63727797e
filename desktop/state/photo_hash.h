// PhotoHash: the 256-bit difference hash of a recovery photo.
//
// A user who forgets the password signs in with a photo registered beforehand. The photo never
// leaves the computer; only this hash of it does, and the server compares it with the registered
// one. The hash must therefore come out bit for bit the same for the same file on every machine
// and every Qt version: decoding is left to Qt (without applying orientation tags or colour
// profiles), but the grey conversion and the resampling are done here in integer arithmetic.
//
//   std::optional<QString> hash = PhotoHash::perceptualHex(path);
//   if (!hash) return fail(QStringLiteral("Immagine non leggibile."));
//
// The steps:
//   1. decode the file with QImageReader, format chosen by content, orientation tags ignored;
//      vector formats (SVG, ...) are refused, since their pixels depend on the renderer;
//   2. composite each pixel over black (exact 8-bit premultiplication) and take its grey
//      (77 R + 150 G + 29 B + 128) >> 8;
//   3. resample to 17 x 16 by area averaging: each output pixel is the mean of the input area
//      it covers, partial pixels weighted by their exact overlap, rounded half up;
//   4. bit k = 16 r + c (rows top first) is 1 when pixel (c + 1, r) is strictly darker than
//      pixel (c, r); the 256 bits are packed most significant first and written as 64
//      lower-case hexadecimal digits.
#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

class QImage;

namespace kelvo {

struct PhotoHash {
  // width and height of the grey bitmap the bits are taken from.
  static constexpr std::size_t width = 17;
  static constexpr std::size_t height = 16;
  using Grey = std::array<std::array<std::uint8_t, width>, height>;

  // perceptualHex returns the 64-digit hash of the image file at `path`, or nothing when the file
  // cannot be read as a (raster) image. No state, no side effects.
  static std::optional<QString> perceptualHex(const QString& path);

  // greyOf resamples a decoded image to the 17 x 16 grey bitmap (steps 2 and 3 above); an image
  // must not be null.
  static Grey greyOf(const QImage& image);

  // hexOf turns a grey bitmap into the 64 digits (step 4 above).
  static QString hexOf(const Grey& grey);
};

}  // namespace kelvo
