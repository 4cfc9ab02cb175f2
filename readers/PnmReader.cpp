// Binary portable pixmaps (P6) and graymaps (P5).
//
// Header: the magic, the width, the height and the maximum sample value as
// decimal text separated by white space, with comment lines (any line that
// holds '#') before the size and before the maximum value. The samples
// follow the line feed that ends the maximum-value line: one byte per sample,
// rows top to bottom without padding, red, green, blue per pixel in a P6.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "readers/ReaderSupport.h"

namespace {

// The white space of the C locale, as formatted input knows it.
bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

void SkipSpace(std::FILE* file) {
  int c;
  while ((c = std::getc(file)) != EOF && IsSpace(c)) {
  }
  if (c != EOF) std::ungetc(c, file);
}

// Skips white space and drops the token after it. False at the end of the file.
bool DropToken(std::FILE* file) {
  SkipSpace(file);
  int c = std::getc(file);
  if (c == EOF) return false;
  while ((c = std::getc(file)) != EOF && !IsSpace(c)) {
  }
  if (c != EOF) std::ungetc(c, file);
  return true;
}

// Values this large are out of range however they are used; capping the
// accumulation keeps arbitrarily long digit strings from overflowing.
constexpr std::int64_t kNumberCap = std::int64_t{1} << 40;

// A decimal number, optionally signed when `signedAllowed`, after optional
// white space. False when no digit comes.
bool ReadNumber(std::FILE* file, bool signedAllowed, std::int64_t* value) {
  SkipSpace(file);
  int c = std::getc(file);
  bool negative = false;
  if (signedAllowed && (c == '-' || c == '+')) {
    negative = c == '-';
    c = std::getc(file);
  }
  if (!IsDigit(c)) return false;
  std::int64_t n = 0;
  for (; IsDigit(c); c = std::getc(file)) {
    if (n < kNumberCap) n = n * 10 + (c - '0');
  }
  if (c != EOF) std::ungetc(c, file);
  *value = negative ? -n : n;
  return true;
}

// After the maximum value: blanks or carriage returns and a line feed end the
// header. Otherwise a single white-space character does, and the samples
// follow it directly. False when neither is there.
bool SkipHeaderEnd(std::FILE* file) {
  const long afterNumber = std::ftell(file);
  const int first = std::getc(file);
  if (afterNumber < 0 || first == EOF || !IsSpace(first)) return false;
  int c = first;
  while (c == ' ' || c == '\t' || c == '\r') c = std::getc(file);
  if (c == '\n') return true;
  return std::fseek(file, afterNumber + 1, SEEK_SET) == 0;
}

// Maps sample values to plane bytes so that the maximum value becomes 255
// (rounded to the nearest); values above the maximum have no meaning.
struct SampleScale {
  std::uint8_t to[256];
  unsigned maxValue;

  explicit SampleScale(unsigned max) : maxValue(max) {
    for (unsigned s = 0; s < 256; ++s)
      to[s] = static_cast<std::uint8_t>(s <= max ? (s * 255 + max / 2) / max : 0);
  }
  bool Identity() const { return maxValue == 255; }

  // Maps samples in place. False, with the samples of no further use, when
  // one lies above the maximum value.
  bool Apply(std::uint8_t* samples, std::size_t count) const {
    if (Identity()) return true;
    unsigned over = 0;
    for (std::size_t i = 0; i < count; ++i) over |= samples[i] > maxValue;
    if (over != 0) return false;
    for (std::size_t i = 0; i < count; ++i) samples[i] = to[samples[i]];
    return true;
  }
};

struct PnmHeader {
  std::int32_t width = 0;
  std::int32_t height = 0;
  unsigned maxValue = 0;
};

}  // namespace

int KRgb::SkipComments(std::FILE* file) {
  // Lines are judged in pieces of at most 255 characters, so the rest of a
  // long comment line without '#' of its own counts as a new line.
  constexpr int kPiece = 255;
  for (;;) {
    const long start = std::ftell(file);
    if (start < 0) return 0;
    int length = 0;
    bool comment = false;
    int c = 0;
    while (length < kPiece && (c = std::getc(file)) != EOF) {
      ++length;
      comment |= c == '#';
      if (c == '\n') break;
    }
    if (length == 0) return 0;
    if (!comment) return std::fseek(file, start, SEEK_SET) == 0 ? 1 : 0;
  }
}

namespace {

// Reads the header of either kind up to the first sample. Sets *why and
// returns false for a header we refuse.
bool ReadPnmHeader(KRgb& picture, std::FILE* file, PnmHeader* header, LoadFailure* why) {
  *why = LoadFailure::Damaged;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t maxValue = 0;
  if (!DropToken(file)) return false;
  SkipSpace(file);
  if (!picture.SkipComments(file)) return false;
  if (!ReadNumber(file, true, &width) || !ReadNumber(file, true, &height)) return false;
  SkipSpace(file);
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  if (width < 0 || height < 0 || width > kInt32Max || height > kInt32Max) return false;
  header->width = static_cast<std::int32_t>(width);
  header->height = static_cast<std::int32_t>(height);
  picture.Width = header->width;
  picture.Height = header->height;
  if (!picture.SkipComments(file)) return false;
  if (!ReadNumber(file, false, &maxValue) || maxValue < 1) return false;
  if (maxValue > 255) {
    *why = LoadFailure::Unsupported;  // two-byte samples
    return false;
  }
  header->maxValue = static_cast<unsigned>(maxValue);
  return SkipHeaderEnd(file);
}

// Checks that the samples lie in the file and that the picture has a size
// we hold, then gives the picture its planes. Sets *why on refusal.
bool PrepareSamples(KRgb& picture, std::FILE* file, std::uint64_t fileLength,
                    const PnmHeader& header, unsigned bytesPerPixel, LoadFailure* why) {
  const long position = std::ftell(file);
  const auto pixels = std::uint64_t(header.width) * std::uint64_t(header.height);
  if (position < 0 || std::uint64_t(position) > fileLength ||
      pixels * bytesPerPixel > fileLength - std::uint64_t(position)) {
    *why = LoadFailure::Damaged;
    return false;
  }
  // Every plane row is an allocation even when it holds no pixel, so a
  // picture 0 pixels wide may not claim more rows than its file has bytes:
  // "P5 0 2000000000 255" would otherwise ask for six billion allocations.
  // With any pixels the sample bytes bound the rows already.
  if (std::uint64_t(header.height) > fileLength) {
    *why = LoadFailure::Damaged;
    return false;
  }
  if (pixels > kMaxPixels) {
    *why = LoadFailure::Unsupported;
    return false;
  }
  for (KPlane* plane : {&picture.Red, &picture.Green, &picture.Blue}) {
    *plane = KRgb::AllocPlane(header.width, header.height);
    if (*plane == nullptr) {
      *why = LoadFailure::OutOfMemory;
      return false;
    }
  }
  return true;
}

// The opening both readers share: sets BitCount as the depth that a read of
// this kind gives, reads the header and allocates the planes. Returns false
// with Failure set.
bool OpenPnm(KRgb& picture, std::FILE* file, std::int32_t bitCount, PnmHeader* header) {
  picture.Failure = LoadFailure::None;
  if (file == nullptr) {
    picture.Failure = LoadFailure::CannotOpen;
    return false;
  }
  picture.BitCount = bitCount;
  std::uint64_t fileLength = 0;
  LoadFailure why = LoadFailure::Unsupported;
  if (!MeasureFile(file, &fileLength) || !ReadPnmHeader(picture, file, header, &why) ||
      !PrepareSamples(picture, file, fileLength, *header, unsigned(bitCount) / 8, &why)) {
    picture.Failure = why;
    return false;
  }
  return true;
}

}  // namespace

int KRgb::ReadPpm(std::FILE* file) {
  PnmHeader header;
  if (!OpenPnm(*this, file, 24, &header)) return 0;

  const SampleScale scale(header.maxValue);
  const std::size_t rowBytes = 3 * std::size_t(Width);
  // Only rows back a width with sample bytes: "P6 1493632663 0 23" has none,
  // and its width must not cost a 4.5 GB buffer.
  std::vector<std::uint8_t> row(Height > 0 ? rowBytes : 0);
  for (std::int32_t y = 0; y < Height; ++y) {
    if (std::fread(row.data(), 1, rowBytes, file) != rowBytes ||
        !scale.Apply(row.data(), rowBytes)) {
      Failure = LoadFailure::Damaged;
      return 0;
    }
    std::uint8_t* __restrict red = Red[y];
    std::uint8_t* __restrict green = Green[y];
    std::uint8_t* __restrict blue = Blue[y];
    const std::uint8_t* samples = row.data();
    for (std::int32_t x = 0; x < Width; ++x) {
      red[x] = samples[3 * x];
      green[x] = samples[3 * x + 1];
      blue[x] = samples[3 * x + 2];
    }
  }
  return 1;
}

int KRgb::ReadPgm(std::FILE* file) {
  PnmHeader header;
  if (!OpenPnm(*this, file, 8, &header)) return 0;

  const SampleScale scale(header.maxValue);
  const std::size_t rowBytes = std::size_t(Width);
  for (std::int32_t y = 0; y < Height; ++y) {
    std::uint8_t* red = Red[y];
    if (std::fread(red, 1, rowBytes, file) != rowBytes || !scale.Apply(red, rowBytes)) {
      Failure = LoadFailure::Damaged;
      return 0;
    }
    std::memcpy(Green[y], red, rowBytes);
    std::memcpy(Blue[y], red, rowBytes);
  }
  return 1;
}
