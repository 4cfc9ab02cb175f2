#include "readers/Formats.h"

#include <cstring>

#include "core/KRgb.h"

namespace {

// Compared in this order; the first whose signature the file begins with
// is its format.
constexpr PictureFormat kFormats[] = {
    {"BMP", "BM", 2, &KRgb::ReadBmp, nullptr},
    {"PPM", "P6", 2, &KRgb::ReadPpm, ".bmp"},
    {"PGM", "P5", 2, &KRgb::ReadPgm, ".bmp"},
};

}  // namespace

const PictureFormat* FindPictureFormat(const unsigned char* bytes, std::size_t length) {
  for (const PictureFormat& format : kFormats) {
    if (length >= format.signatureLength &&
        std::memcmp(bytes, format.signature, format.signatureLength) == 0)
      return &format;
  }
  return nullptr;
}
