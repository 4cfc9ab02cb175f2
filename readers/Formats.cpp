#include "readers/Formats.h"

#include <cstring>

#include "core/KRgb.h"
#include "readers/PnmRead.h"

namespace {

// The member readers, in the shape the table takes.
int ReadBmp(KRgb& picture, std::FILE* file) { return picture.ReadBmp(file); }
int ReadPpm(KRgb& picture, std::FILE* file) { return picture.ReadPpm(file); }
int ReadPgm(KRgb& picture, std::FILE* file) { return picture.ReadPgm(file); }

// Compared in this order; the first whose signature the file begins with
// is its format.
constexpr PictureFormat kFormats[] = {
    {"BMP", "BM", 2, ReadBmp, nullptr},
    {"PPM", "P6", 2, ReadPpm, ".bmp"},
    {"PGM", "P5", 2, ReadPgm, ".bmp"},
    {"plain PPM", "P3", 2, ReadPnmText, ".bmp"},
    {"plain PGM", "P2", 2, ReadPnmText, ".bmp"},
    // "P7 332" opens another program's thumbnails, which are no PAM.
    {"PAM", "P7\n", 3, ReadPam, ".bmp"},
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
