// Portable pixmaps (P6, and P3 in text) and graymaps (P5, P2), and PAM (P7).
//
// Header: the magic, the width, the height and the maximum sample value as
// decimal text separated by white space, with comment lines (any line that
// holds '#') before the size and before the maximum value. The samples
// follow the line feed that ends the maximum-value line: one byte per sample,
// or two (most significant first) when the maximum value is above 255; rows
// top to bottom without padding, red, green, blue per pixel in a P6. The text
// forms give every sample as a decimal number, separated by white space.
//
// PAM: "P7" and a line feed, then lines of a keyword and its value (WIDTH,
// HEIGHT, DEPTH, MAXVAL, an optional TUPLTYPE), comment lines starting with
// '#', and ENDHDR; the samples follow its line feed as in P5 and P6, DEPTH of
// them per pixel. The tuple type names what they are: GRAYSCALE or
// BLACKANDWHITE (1), GRAYSCALE_ALPHA (2), RGB (3), RGB_ALPHA (4).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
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

PnmLayout CheckPnmHeader(const PnmScan& scan, std::uint64_t fileLength, unsigned samplesPerPixel,
                         bool text) {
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
  if (scan.maxValue > 65535) return refuse(LoadCheck::PnmTwoByteSamples);
  if (!scan.headerEnded) return refuse(LoadCheck::PnmHeaderEndMissing);

  // Below 2^31 each, so neither product can wrap; checked all the same.
  const auto width = static_cast<std::uint64_t>(scan.width);
  const auto height = static_cast<std::uint64_t>(scan.height);
  const unsigned bytesPerSample = scan.maxValue > 255 ? 2 : 1;
  const unsigned bytesPerPixel = samplesPerPixel * (text ? 2 : bytesPerSample);
  std::uint64_t pixels = 0;
  std::uint64_t sampleBytes = 0;
  if (scan.samplesStart > fileLength || !CheckedMul(width, height, &pixels) ||
      !CheckedMul<std::uint64_t>(pixels, bytesPerPixel, &sampleBytes) ||
      (text && sampleBytes > 0 ? sampleBytes - 1 : sampleBytes) > fileLength - scan.samplesStart)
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
  layout.sampleBytes = bytesPerSample;
  // Cannot fail: width * bytesPerPixel is at most sampleBytes when there are
  // rows, and below 2^35 when there are none.
  CheckedMul<std::uint64_t>(width, samplesPerPixel * bytesPerSample, &layout.rowBytes);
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
  if (scan->maxValue < 1 || scan->maxValue > 65535) return LoadCheck::None;
  scan->headerEnded = SkipHeaderEnd(file);
  const long position = std::ftell(file);
  if (position < 0) return LoadCheck::SeekFailed;
  scan->samplesStart = static_cast<std::uint64_t>(position);
  return LoadCheck::None;
}

// Samples to plane bytes, by a table over every sample value. Up to 255 the
// maximum value becomes 255 and the rest are scaled to the nearest level.
// Above it a sample is taken as it is only when it is exactly an 8-bit
// level (s * 255 a multiple of the maximum, as in 8-bit pictures saved with
// 16-bit samples, s = v * 257); any other is a precision the planes lose.
class SampleScale {
 public:
  explicit SampleScale(unsigned max) : max_(max), to_(max + 1), exact_(max + 1) {
    for (std::uint32_t s = 0; s <= max; ++s) {
      to_[s] = static_cast<std::uint8_t>((s * 255 + max / 2) / max);
      exact_[s] = max <= 255 || s * 255 % max == 0;
    }
  }
  unsigned Max() const { return max_; }

  // False when the sample is above the maximum value.
  bool Map(unsigned sample, std::uint8_t* out) {
    if (sample > max_) return false;
    *out = to_[sample];
    finer_ |= !exact_[sample];
    return true;
  }
  // Maps one-byte samples in place; false when one is above the maximum.
  bool MapBytes(std::uint8_t* samples, std::size_t count) const {
    if (max_ == 255) return true;
    unsigned over = 0;
    for (std::size_t i = 0; i < count; ++i) over |= samples[i] > max_;
    if (over != 0) return false;
    for (std::size_t i = 0; i < count; ++i) samples[i] = to_[samples[i]];
    return true;
  }
  bool Finer() const { return finer_; }

 private:
  unsigned max_;
  std::vector<std::uint8_t> to_;
  std::vector<bool> exact_;
  bool finer_ = false;
};

// Where a pixel's samples go: the first `colours` are grey (1) or red,
// green, blue (3); a further one is alpha.
struct PixelShape {
  unsigned samples;  // per pixel, 1 to 4
  unsigned colours;  // 1 or 3
};

// One-byte samples without alpha, the common case: each row is one read.
int ReadByteRows(KRgb& picture, std::FILE* file, const PnmLayout& layout, unsigned samples) {
  const SampleScale scale(layout.maxValue);
  const auto rowBytes = static_cast<std::size_t>(layout.rowBytes);
  if (rowBytes == 0) return 1;  // rows without pixels hold no samples
  // Only rows back a width with sample bytes: "P6 1493632663 0 23" has none,
  // and its width must not cost a 4.5 GB buffer.
  std::vector<std::uint8_t> row(picture.Height > 0 ? rowBytes : 0);
  for (std::int32_t y = 0; y < picture.Height; ++y) {
    // The samples were measured against the file: a short read means it
    // shrank or a read failed, and the buffer holds another row's bytes.
    if (std::fread(row.data(), 1, rowBytes, file) != rowBytes)
      return picture.Refuse(LoadCheck::ShortRead);
    if (!scale.MapBytes(row.data(), rowBytes)) return picture.Refuse(LoadCheck::PnmSampleAboveMaximum);
    std::uint8_t* __restrict red = picture.Red[y];
    std::uint8_t* __restrict green = picture.Green[y];
    std::uint8_t* __restrict blue = picture.Blue[y];
    const std::uint8_t* in = row.data();
    if (samples == 1) {
      std::memcpy(red, in, rowBytes);
      std::memcpy(green, in, rowBytes);
      std::memcpy(blue, in, rowBytes);
      continue;
    }
    for (std::int32_t x = 0; x < picture.Width; ++x) {
      red[x] = in[3 * x];
      green[x] = in[3 * x + 1];
      blue[x] = in[3 * x + 2];
    }
  }
  return 1;
}

// Every other form: two-byte samples, text samples, alpha. Notes
// transparency (an alpha sample below the maximum) and precision on the
// picture. The layout's sizes were checked against the file.
int ReadSamples(KRgb& picture, std::FILE* file, const PnmLayout& layout, PixelShape shape,
                bool text) {
  if (!text && layout.sampleBytes == 1 && shape.samples == shape.colours)
    return ReadByteRows(picture, file, layout, shape.samples);
  SampleScale scale(layout.maxValue);
  bool transparent = false;
  std::vector<std::uint8_t> row(text || picture.Height == 0 ? 0 : static_cast<std::size_t>(layout.rowBytes));
  for (std::int32_t y = 0; y < picture.Height; ++y) {
    if (!text && std::fread(row.data(), 1, row.size(), file) != row.size())
      return picture.Refuse(LoadCheck::ShortRead);
    const std::uint8_t* in = row.data();
    for (std::int32_t x = 0; x < picture.Width; ++x) {
      std::uint8_t levels[4] = {};
      for (unsigned c = 0; c < shape.samples; ++c) {
        unsigned sample = 0;
        if (text) {
          std::int64_t value = 0;
          if (!ReadNumber(file, false, &value)) return picture.Refuse(LoadCheck::PnmSampleMissing);
          sample = static_cast<unsigned>(std::min<std::int64_t>(value, 65536));
        } else if (layout.sampleBytes == 2) {
          sample = unsigned{in[0]} << 8 | in[1];
          in += 2;
        } else {
          sample = *in++;
        }
        if (!scale.Map(sample, &levels[c])) return picture.Refuse(LoadCheck::PnmSampleAboveMaximum);
        if (c >= shape.colours) transparent |= sample < scale.Max();
      }
      const bool grey = shape.colours == 1;
      picture.Red[y][x] = levels[0];
      picture.Green[y][x] = levels[grey ? 0 : 1];
      picture.Blue[y][x] = levels[grey ? 0 : 2];
    }
  }
  picture.Extras.transparency = transparent;
  picture.Extras.precision = scale.Finer();
  return 1;
}

// The opening every reader of the family shares once its header is
// scanned: checks it, sets the depth (the bits a pixel takes in the file),
// gives the picture its size and allocates its planes. False, with the
// refusal recorded, otherwise.
bool OpenPnm(KRgb& picture, std::FILE* file, std::uint64_t fileLength, LoadCheck scanned,
             const PnmScan& scan, unsigned samplesPerPixel, bool text, PnmLayout* layout) {
  // Refuse returns 0, the readers' result; this helper answers false.
  const auto refuse = [&picture](LoadCheck check) { return picture.Refuse(check) != 0; };
  LoadCheck check = scanned;
  if (check == LoadCheck::None) {
    *layout = CheckPnmHeader(scan, fileLength, samplesPerPixel, text);
    check = layout->check;
  }
  if (check != LoadCheck::None) {
    // A header cut short by the reads, not by the file, is no header at all.
    return refuse(ReadFellShort(file, fileLength) ? LoadCheck::ShortRead : check);
  }
  picture.BitCount = static_cast<std::int32_t>(8 * samplesPerPixel * layout->sampleBytes);
  picture.Width = layout->width;
  picture.Height = layout->height;
  for (KPlane* plane : {&picture.Red, &picture.Green, &picture.Blue}) {
    *plane = KRgb::AllocPlane(picture.Width, picture.Height);
    if (*plane == nullptr) return refuse(LoadCheck::PlaneRefused);
  }
  return true;
}

// Starts a read: clears what the last one left, rewinds and measures.
bool StartPnm(KRgb& picture, std::FILE* file, std::uint64_t* fileLength) {
  picture.Failure = LoadFailure::None;
  picture.FailedCheck = LoadCheck::None;
  picture.Extras = {};
  if (file == nullptr) return picture.Refuse(LoadCheck::NoFile) != 0;
  if (!MeasureFile(file, fileLength)) return picture.Refuse(LoadCheck::NotMeasurable) != 0;
  return true;
}

// P5, P6, P2 and P3: the magic's second character tells the kind.
int ReadPnm(KRgb& picture, std::FILE* file, std::int32_t bitCount, bool text) {
  std::uint64_t fileLength = 0;
  if (!StartPnm(picture, file, &fileLength)) return 0;
  // The depth of an 8-bit file of the kind, until the header tells.
  picture.BitCount = bitCount;
  PnmScan scan;
  const LoadCheck scanned = ScanPnmHeader(picture, file, &scan);
  const unsigned samples = bitCount == 24 ? 3 : 1;
  PnmLayout layout;
  if (!OpenPnm(picture, file, fileLength, scanned, scan, samples, text, &layout)) return 0;
  return ReadSamples(picture, file, layout, PixelShape{samples, samples}, text);
}

// One header line of a PAM file, without its line feed. Lines are short:
// one longer than kPamLine is not one this reader understands.
constexpr std::size_t kPamLine = 256;

bool ReadPamLine(std::FILE* file, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(file)) != EOF && c != '\n') {
    if (line->size() == kPamLine) return false;
    line->push_back(static_cast<char>(c));
  }
  return c == '\n';
}

// A whole decimal number below 2^40, the only kind a PAM header holds.
bool ParsePamNumber(const std::string& text, std::int64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  std::int64_t n = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    n = n * 10 + (c - '0');
  }
  *value = n;
  return true;
}

struct PamHeader {
  LoadCheck check = LoadCheck::None;
  PnmScan scan;
  std::int64_t depth = -1;
  std::string tupleType;
};

PamHeader ScanPamHeader(std::FILE* file) {
  PamHeader header;
  const auto fail = [&header](LoadCheck check) {
    header.check = check;
    return header;
  };
  char magic[3] = {};
  if (std::fread(magic, 1, 3, file) != 3 || std::memcmp(magic, "P7\n", 3) != 0)
    return fail(LoadCheck::PnmMagicMissing);
  std::int64_t* numbers[4] = {&header.scan.width, &header.scan.height, &header.depth,
                              &header.scan.maxValue};
  const char* const keys[4] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
  bool seen[5] = {};
  std::string line;
  for (;;) {
    if (!ReadPamLine(file, &line))
      return fail(std::feof(file) ? LoadCheck::PnmHeaderCut : LoadCheck::PamHeaderLine);
    // Keyword and value, around blanks; blank lines and comments say nothing.
    std::size_t start = 0;
    while (start < line.size() && IsSpace(line[start])) ++start;
    if (start == line.size() || line[start] == '#') continue;
    std::size_t keyEnd = start;
    while (keyEnd < line.size() && !IsSpace(line[keyEnd])) ++keyEnd;
    const std::string key = line.substr(start, keyEnd - start);
    std::size_t valueStart = keyEnd;
    while (valueStart < line.size() && IsSpace(line[valueStart])) ++valueStart;
    std::size_t valueEnd = line.size();
    while (valueEnd > valueStart && IsSpace(line[valueEnd - 1])) --valueEnd;
    const std::string value = line.substr(valueStart, valueEnd - valueStart);
    if (key == "ENDHDR") break;
    int field = -1;
    for (int i = 0; i < 4; ++i)
      if (key == keys[i]) field = i;
    if (key == "TUPLTYPE") field = 4;
    if (field < 0 || seen[field]) return fail(LoadCheck::PamHeaderLine);
    seen[field] = true;
    if (field == 4) {
      header.tupleType = value;
    } else if (!ParsePamNumber(value, numbers[field])) {
      return fail(LoadCheck::PamHeaderLine);
    }
  }
  if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) return fail(LoadCheck::PamHeaderLine);
  const long position = std::ftell(file);
  if (position < 0) return fail(LoadCheck::SeekFailed);
  header.scan.headerEnded = true;
  header.scan.samplesStart = static_cast<std::uint64_t>(position);
  return header;
}

// The colours and the alpha a tuple type gives its samples, or a refusal.
// A missing type is the usual one for the depth.
LoadCheck ShapeOfTuple(const PamHeader& header, PixelShape* shape) {
  if (header.depth < 1 || header.depth > 4) return LoadCheck::PamDepth;
  static const char* const kUsual[4] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  const auto depth = static_cast<unsigned>(header.depth);
  const std::string& type = header.tupleType;
  const bool blackAndWhite = depth == 1 && type == "BLACKANDWHITE";
  if (!type.empty() && type != kUsual[depth - 1] && !blackAndWhite) return LoadCheck::PamTupleType;
  if (blackAndWhite && header.scan.maxValue != 1) return LoadCheck::PamTupleType;
  shape->samples = depth;
  shape->colours = depth >= 3 ? 3 : 1;
  return LoadCheck::None;
}

}  // namespace

int ReadPnmText(KRgb& picture, std::FILE* file) {
  // The magic is read again by the scan; only its kind is wanted here.
  char magic[2] = {};
  if (file != nullptr && (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(magic, 1, 2, file) != 2))
    magic[1] = 0;
  return ReadPnm(picture, file, magic[1] == '3' ? 24 : 8, true);
}

int ReadPam(KRgb& picture, std::FILE* file) {
  std::uint64_t fileLength = 0;
  if (!StartPnm(picture, file, &fileLength)) return 0;
  const PamHeader header = ScanPamHeader(file);
  PixelShape shape{1, 1};
  LoadCheck check = header.check;
  if (check == LoadCheck::None) {
    // Size and maximum value first, as in the other kinds, then the tuple.
    check = CheckPnmHeader(header.scan, fileLength, 1).check;
    if (check == LoadCheck::None || check == LoadCheck::PnmSamplesBeyondFile)
      check = ShapeOfTuple(header, &shape);
  }
  PnmLayout layout;
  if (!OpenPnm(picture, file, fileLength, check, header.scan, shape.samples, false, &layout))
    return 0;
  return ReadSamples(picture, file, layout, shape, false);
}

int KRgb::ReadPpm(std::FILE* file) { return ReadPnm(*this, file, 24, false); }

int KRgb::ReadPgm(std::FILE* file) { return ReadPnm(*this, file, 8, false); }
