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
#include "readers/PnmRead.h"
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

PnmLayout CheckPnmHeader(const PnmScan& scan, std::uint64_t fileLength, unsigned bytesPerPixel) {
  PnmLayout layout;
  const auto refuse = [&layout](LoadCheck check) {
    layout.check = check;
    return layout;
  };
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  if (scan.width < 0 || scan.height < 0) return refuse(LoadCheck::PnmNegativeSize);
  if (scan.width > kInt32Max || scan.height > kInt32Max)
    return refuse(LoadCheck::PnmSizeBeyondRange);
  if (scan.maxValue < 1) return refuse(LoadCheck::PnmMaxValueMissing);
  if (scan.maxValue > 255) return refuse(LoadCheck::PnmTwoByteSamples);
  if (!scan.headerEnded) return refuse(LoadCheck::PnmHeaderEndMissing);

  // Below 2^31 each, so neither product can wrap; checked all the same.
  const auto width = static_cast<std::uint64_t>(scan.width);
  const auto height = static_cast<std::uint64_t>(scan.height);
  std::uint64_t pixels = 0;
  std::uint64_t sampleBytes = 0;
  if (scan.samplesStart > fileLength || !CheckedMul(width, height, &pixels) ||
      !CheckedMul<std::uint64_t>(pixels, bytesPerPixel, &sampleBytes) ||
      sampleBytes > fileLength - scan.samplesStart)
    return refuse(LoadCheck::PnmSamplesBeyondFile);
  // Every plane row is an allocation even when it holds no pixel, so a
  // picture 0 pixels wide may not claim more rows than its file has bytes:
  // "P5 0 2000000000 255" would otherwise ask for six billion allocations.
  // With any pixels the sample bytes bound the rows already.
  if (height > fileLength) return refuse(LoadCheck::PnmRowsBeyondFile);
  if (pixels > kMaxPixels) return refuse(LoadCheck::PnmTooLarge);

  layout.width = static_cast<std::int32_t>(scan.width);
  layout.height = static_cast<std::int32_t>(scan.height);
  layout.maxValue = static_cast<unsigned>(scan.maxValue);
  // Cannot fail: width * bytesPerPixel is at most sampleBytes when there are
  // rows, and below 2^33 when there are none.
  CheckedMul<std::uint64_t>(width, bytesPerPixel, &layout.rowBytes);
  return layout;
}

namespace {

// Scans the header of either kind up to the first sample. A refusal that
// follows from the scan alone is returned at once; everything else is left
// to CheckPnmHeader.
LoadCheck ScanPnmHeader(KRgb& picture, std::FILE* file, PnmScan* scan) {
  if (!DropToken(file)) return LoadCheck::PnmMagicMissing;
  SkipSpace(file);
  if (!picture.SkipComments(file)) return LoadCheck::PnmHeaderCut;
  if (!ReadNumber(file, true, &scan->width) || !ReadNumber(file, true, &scan->height))
    return LoadCheck::PnmSizeMissing;
  SkipSpace(file);
  if (!picture.SkipComments(file)) return LoadCheck::PnmHeaderCut;
  if (!ReadNumber(file, false, &scan->maxValue)) {
    scan->maxValue = 0;  // missing; the check refuses it after the size
    return LoadCheck::None;
  }
  // Only a maximum value the check accepts can end the header; scanning on
  // after another would decide nothing.
  if (scan->maxValue < 1 || scan->maxValue > 255) return LoadCheck::None;
  scan->headerEnded = SkipHeaderEnd(file);
  const long position = std::ftell(file);
  if (position < 0) return LoadCheck::SeekFailed;
  scan->samplesStart = static_cast<std::uint64_t>(position);
  return LoadCheck::None;
}

// The opening both readers share: sets BitCount as the depth that a read of
// this kind gives, reads and checks the header, gives the picture its size
// and allocates its planes. False, with the refusal recorded, otherwise.
bool OpenPnm(KRgb& picture, std::FILE* file, std::int32_t bitCount, PnmLayout* layout) {
  picture.Failure = LoadFailure::None;
  picture.FailedCheck = LoadCheck::None;
  // Refuse returns 0, the readers' result; this helper answers false.
  const auto refuse = [&picture](LoadCheck check) { return picture.Refuse(check) != 0; };
  if (file == nullptr) return refuse(LoadCheck::NoFile);
  picture.BitCount = bitCount;
  std::uint64_t fileLength = 0;
  if (!MeasureFile(file, &fileLength)) return refuse(LoadCheck::NotMeasurable);
  PnmScan scan;
  LoadCheck check = ScanPnmHeader(picture, file, &scan);
  if (check == LoadCheck::None) {
    *layout = CheckPnmHeader(scan, fileLength, unsigned(bitCount) / 8);
    check = layout->check;
  }
  if (check != LoadCheck::None) {
    // A header cut short by the reads, not by the file, is no header at all.
    return refuse(ReadFellShort(file, fileLength) ? LoadCheck::ShortRead : check);
  }
  picture.Width = layout->width;
  picture.Height = layout->height;
  for (KPlane* plane : {&picture.Red, &picture.Green, &picture.Blue}) {
    *plane = KRgb::AllocPlane(picture.Width, picture.Height);
    if (*plane == nullptr) return refuse(LoadCheck::PlaneRefused);
  }
  return true;
}

}  // namespace

int KRgb::ReadPpm(std::FILE* file) {
  PnmLayout layout;
  if (!OpenPnm(*this, file, 24, &layout)) return 0;

  const SampleScale scale(layout.maxValue);
  const auto rowBytes = static_cast<std::size_t>(layout.rowBytes);
  // Only rows back a width with sample bytes: "P6 1493632663 0 23" has none,
  // and its width must not cost a 4.5 GB buffer.
  std::vector<std::uint8_t> row(Height > 0 ? rowBytes : 0);
  for (std::int32_t y = 0; y < Height; ++y) {
    // The samples were measured against the file: a short read means it
    // shrank or a read failed, and the buffer holds another row's bytes.
    if (std::fread(row.data(), 1, rowBytes, file) != rowBytes) return Refuse(LoadCheck::ShortRead);
    if (!scale.Apply(row.data(), rowBytes)) return Refuse(LoadCheck::PnmSampleAboveMaximum);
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
  PnmLayout layout;
  if (!OpenPnm(*this, file, 8, &layout)) return 0;

  const SampleScale scale(layout.maxValue);
  const auto rowBytes = static_cast<std::size_t>(layout.rowBytes);
  for (std::int32_t y = 0; y < Height; ++y) {
    std::uint8_t* red = Red[y];
    if (std::fread(red, 1, rowBytes, file) != rowBytes) return Refuse(LoadCheck::ShortRead);
    if (!scale.Apply(red, rowBytes)) return Refuse(LoadCheck::PnmSampleAboveMaximum);
    std::memcpy(Green[y], red, rowBytes);
    std::memcpy(Blue[y], red, rowBytes);
  }
  return 1;
}
