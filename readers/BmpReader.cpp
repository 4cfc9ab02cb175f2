// The BMP header, palette and mask reader.
//
// File layout (little-endian):
//   0   14-byte file header: "BM", size, two reserved words, offset of the rows
//   14  information header, whose first field is its size:
//       12      OS/2 1.x: 16-bit width and height, planes, bits per pixel;
//               rows always bottom-up, palette entries of 3 bytes
//       16-64   OS/2 2.x (but 40, 52, 56): the 40-byte header's fields as far
//               as the header reaches, the rest 0; compression 3 and 4 are
//               Huffman and 24-bit run-length there
//       40      width, signed height (positive: rows stored bottom-up),
//               planes, bits per pixel, compression, ...
//       52, 56  the same with the red, green, blue (and alpha) masks at 54
//       108     version 4: masks, then the colour space at 70, its end
//               points and gamma
//       124     version 5: the same, then the rendering intent and profile
//   54  after a 40-byte header: three channel masks at 16 and 32 bits with
//       compression (four, alpha at 66, with compression 6)
//   14 + header size  palette at 1, 2, 4 and 8 bits
//   bfOffBits  the pixel rows, each padded to a multiple of 4 bytes, or the
//       run-length data (compression 1 at 8 bits, 2 at 4 bits)
//
// Every claim of the headers is checked against the file's length before
// anything is allocated, so the row decoders can run without per-pixel checks.
// Run-length data is walked once to check and measure it before the planes
// are allocated, and once more to decode it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "readers/BmpRead.h"
#include "readers/ReaderSupport.h"

namespace {

constexpr std::uint64_t kBiSizeEnd = 18;  // the file header plus biSize
constexpr std::uint32_t kMasksStart = 54;
constexpr std::size_t kPaletteEntryBytes = 4;
// The longest header; the masks after a 40-byte one end before it, at 70.
constexpr std::size_t kPrefixBytes = 14 + 124;

constexpr std::uint32_t kColourSpaceSrgb = 0x73524742;     // "sRGB"
constexpr std::uint32_t kColourSpaceWindows = 0x57696E20;  // "Win "

std::uint16_t U16At(const std::uint8_t* b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t U32At(const std::uint8_t* b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

bool IsKnownHeaderSize(std::uint32_t size) {
  return size == 12 || (size >= 16 && size <= 64) || size == 108 || size == 124;
}

// OS/2 headers: 12 bytes, or 16 to 64 bytes other than Windows' 40, 52, 56.
bool IsOs2Header(std::uint32_t size) {
  return size == 12 || (size >= 16 && size <= 64 && size != 40 && size != 52 && size != 56);
}

// The file's first bytes (zero past what the file holds) as the two records
// and the tail. Fields past the end of a short header stay 0.
void ParseHeaders(const std::uint8_t* prefix, BmpFileHeader* fh, BmpInfoHeader* ih,
                  BmpHeaderTail* tail) {
  fh->bfType = U16At(prefix, 0);
  fh->bfSize = U32At(prefix, 2);
  fh->bfReserved1 = U16At(prefix, 6);
  fh->bfReserved2 = U16At(prefix, 8);
  fh->bfOffBits = U32At(prefix, 10);
  ih->biSize = U32At(prefix, 14);
  if (ih->biSize == 12) {
    ih->biWidth = U16At(prefix, 18);
    ih->biHeight = U16At(prefix, 20);
    ih->biPlanes = U16At(prefix, 22);
    ih->biBitCount = U16At(prefix, 24);
    return;
  }
  // Every field from biWidth on ends at a multiple of 4: one that the
  // header holds only in part is not held at all.
  std::uint8_t info[40] = {};
  std::memcpy(info, prefix + 14, std::min<std::uint32_t>(ih->biSize, sizeof info) & ~3u);
  ih->biWidth = static_cast<std::int32_t>(U32At(info, 4));
  ih->biHeight = static_cast<std::int32_t>(U32At(info, 8));
  ih->biPlanes = U16At(info, 12);
  ih->biBitCount = U16At(info, 14);
  ih->biCompression = U32At(info, 16);
  ih->biSizeImage = U32At(info, 20);
  ih->biXPelsPerMeter = static_cast<std::int32_t>(U32At(info, 24));
  ih->biYPelsPerMeter = static_cast<std::int32_t>(U32At(info, 28));
  ih->biClrUsed = U32At(info, 32);
  ih->biClrImportant = U32At(info, 36);
  for (int i = 0; i < 4; ++i) tail->masks[i] = U32At(prefix, kMasksStart + 4 * std::size_t(i));
  if (ih->biSize >= 108) {
    tail->colourSpace = U32At(prefix, 70);
    // End points (nine values) and gamma (three) fill 74 to 122.
    for (std::size_t at = 74; at < 122; ++at) tail->calibrated |= prefix[at] != 0;
  }
}

bool IsSupportedDepth(std::uint16_t bitCount, bool os2) {
  switch (bitCount) {
    case 1:
    case 4:
    case 8:
    case 24:
      return true;
    case 2:
    case 16:
    case 32:
      return !os2;
    default:
      return false;
  }
}

// How the compression field reads for the header and depth: the masks it
// brings from the file (0, 3 or 4), the run-length depth, or a refusal.
struct CompressionUse {
  LoadCheck check = LoadCheck::None;
  unsigned masks = 0;
  unsigned runLength = 0;
};

CompressionUse UseOfCompression(const BmpInfoHeader& ih) {
  const std::uint32_t c = ih.biCompression;
  const unsigned bits = ih.biBitCount;
  CompressionUse use;
  if (IsOs2Header(ih.biSize)) {
    if (c == 3) use.check = LoadCheck::BmpHuffman;
    else if (c == 4) use.check = LoadCheck::BmpRunLength24;
    else if (c == 1 && bits == 8) use.runLength = 8;
    else if (c == 2 && bits == 4) use.runLength = 4;
    else if (c != 0) use.check = LoadCheck::BmpCompression;
    return use;
  }
  // The field is never looked at for 1- and 24-bit rows.
  if (c == 0 || bits == 1 || bits == 24) return use;
  if (bits == 8 && c == 1) use.runLength = 8;
  else if (bits == 4 && c == 2) use.runLength = 4;
  else if (bits <= 8) use.check = LoadCheck::BmpCompression;
  else if (c == 6) use.masks = 4;
  // A 40-byte header takes any other compression as three masks; the
  // longer headers know bit fields only, with alpha when they hold its mask.
  else if (ih.biSize == 40) use.masks = 3;
  else if (c == 3) use.masks = ih.biSize >= 56 ? 4 : 3;
  else use.check = LoadCheck::BmpCompression;
  return use;
}

// Keeps the 8 highest bits of a mask: a wider channel loses its low bits.
std::uint32_t NarrowMask(std::uint32_t mask) {
  while (CountBits(mask) > 8) mask -= std::uint32_t{1} << LowestBit(mask);
  return mask;
}

}  // namespace

std::int32_t ReadInt32(std::FILE* file) {
  std::uint8_t b[4] = {0, 0, 0, 0};
  if (std::fread(b, 1, 4, file) != 4) {
    // Whatever a short read delivered is dropped: the value must not depend on it.
    return 0;
  }
  const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                             std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  // Two's complement: the conversion keeps the bit pattern.
  return static_cast<std::int32_t>(bits);
}

BmpLayout CheckBmpHeaders(const BmpFileHeader& fh, const BmpInfoHeader& ih,
                          std::uint64_t fileLength, const BmpHeaderTail& tail) {
  BmpLayout layout;
  const auto refuse = [&layout](LoadCheck check) {
    layout.check = check;
    return layout;
  };

  // A file too short for biSize is damaged; one that names another header
  // size is a kind of BMP we do not read, even when it is short.
  if (fileLength < kBiSizeEnd) return refuse(LoadCheck::BmpFileHeaderCut);
  if (fh.bfType != 0x4D42) return refuse(LoadCheck::BmpSignature);
  if (!IsKnownHeaderSize(ih.biSize)) return refuse(LoadCheck::BmpHeaderSize);
  const std::uint64_t headerEnd = 14 + std::uint64_t{ih.biSize};
  if (fileLength < headerEnd) return refuse(LoadCheck::BmpInfoHeaderCut);
  const bool os2 = IsOs2Header(ih.biSize);
  if (ih.biBitCount == 0 && (ih.biCompression == 4 || ih.biCompression == 5) && ih.biSize != 12)
    return refuse(LoadCheck::BmpEmbeddedPicture);
  if (ih.biBitCount == 64) return refuse(LoadCheck::Bmp64Bits);
  if (!IsSupportedDepth(ih.biBitCount, os2)) return refuse(LoadCheck::BmpDepth);
  const CompressionUse use = UseOfCompression(ih);
  if (use.check != LoadCheck::None) return refuse(use.check);
  if (ih.biWidth < 0) return refuse(LoadCheck::BmpNegativeWidth);
  // A zero height has no rows to give a row length; INT32_MIN has no magnitude.
  if (ih.biHeight == 0) return refuse(LoadCheck::BmpZeroHeight);
  if (ih.biHeight == std::numeric_limits<std::int32_t>::min())
    return refuse(LoadCheck::BmpHeightWithoutMagnitude);
  const std::int32_t width = ih.biWidth;
  const std::int32_t height = ih.biHeight < 0 ? -ih.biHeight : ih.biHeight;
  const unsigned bitCount = ih.biBitCount;

  // What stands between the headers and the rows: the palette (biClrUsed
  // entries, or all that the depth can address; after a 12-byte header as
  // many 3-byte entries as fit before the rows, at most all) or the masks
  // that lie past the header's end.
  const bool hasPalette = bitCount <= 8;
  const std::uint32_t entryBytes = ih.biSize == 12 ? 3 : 4;
  std::uint32_t paletteEntries = 0;
  if (hasPalette && ih.biSize == 12)
    paletteEntries = std::min<std::uint32_t>(std::uint32_t{1} << bitCount,
                                             fh.bfOffBits < 26 ? 0 : (fh.bfOffBits - 26) / 3);
  else if (hasPalette)
    paletteEntries = ih.biClrUsed != 0 ? ih.biClrUsed : std::uint32_t{1} << bitCount;
  std::uint64_t tableBytes = 0;
  std::uint64_t tableEnd = 0;
  if (!CheckedMul<std::uint64_t>(entryBytes, paletteEntries, &tableBytes))
    return refuse(LoadCheck::BmpTableBeyondFile);
  const std::uint64_t masksEnd = kMasksStart + 4 * std::uint64_t{use.masks};
  const std::uint64_t tableStart = use.masks > 0 ? std::max(headerEnd, masksEnd) : headerEnd;
  if (!CheckedAdd<std::uint64_t>(tableStart, tableBytes, &tableEnd) || tableEnd > fileLength)
    return refuse(LoadCheck::BmpTableBeyondFile);
  if (fh.bfOffBits < tableEnd) return refuse(LoadCheck::BmpRowsOverlapTable);

  layout.width = width;
  layout.height = height;
  layout.bitCount = bitCount;
  // Run-length data from the top row down is a form no writer makes.
  if (use.runLength != 0 && ih.biHeight < 0) return refuse(LoadCheck::BmpRunLength);

  constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  std::uint64_t pixels = 0;
  const bool pixelsFit = CheckedMul<std::uint64_t>(static_cast<std::uint64_t>(width),
                                                   static_cast<std::uint64_t>(height), &pixels) &&
                         pixels <= kMaxPixels;
  std::uint64_t rowLength = 0;
  std::uint64_t dataBytes = 0;
  if (use.runLength == 0) {
    // The rows must lie inside the file: in 64 bits neither the row length
    // (below 2^35) nor its product with the height can wrap unseen.
    rowLength = RowLength(static_cast<std::uint32_t>(width), bitCount);
    std::uint64_t dataEnd = 0;
    if (!CheckedMul<std::uint64_t>(rowLength, static_cast<std::uint64_t>(height), &dataBytes) ||
        !CheckedAdd<std::uint64_t>(fh.bfOffBits, dataBytes, &dataEnd) || dataEnd > fileLength)
      return refuse(LoadCheck::BmpRowsBeyondFile);
  }
  // Sizes the rest of the program holds in signed 32 bits. Run-length data
  // is measured by walking it, before anything is allocated.
  std::uint64_t rowBits = 0;
  if (!CheckedMul<std::uint64_t>(bitCount, static_cast<std::uint64_t>(width), &rowBits) ||
      rowBits > kInt32Max || dataBytes > kInt32Max || !pixelsFit)
    return refuse(LoadCheck::BmpTooLarge);

  layout.paletteEntries = paletteEntries;
  layout.paletteStart = static_cast<std::uint32_t>(headerEnd);
  layout.paletteEntryBytes = entryBytes;
  layout.runLength = use.runLength;
  layout.masksInFile = use.masks > 0;
  if (layout.masksInFile) {
    for (unsigned i = 0; i < use.masks; ++i) layout.masks[i] = tail.masks[i];
  } else if (bitCount == 16) {
    layout.masks[0] = 0x7C00;
    layout.masks[1] = 0x03E0;
    layout.masks[2] = 0x001F;
  } else if (bitCount == 32) {
    layout.masks[0] = 0x00FF0000;
    layout.masks[1] = 0x0000FF00;
    layout.masks[2] = 0x000000FF;
  }
  // sRGB and the system's own colour space are what a 40-byte header means;
  // calibrated RGB without end points or gamma says nothing more.
  if (ih.biSize >= 108 && tail.colourSpace != kColourSpaceSrgb &&
      tail.colourSpace != kColourSpaceWindows)
    layout.colourProfile = tail.colourSpace != 0 || tail.calibrated;
  layout.rowLength = static_cast<std::uint32_t>(rowLength);
  layout.dataBytes = static_cast<std::uint32_t>(dataBytes);
  return layout;
}

LoadCheck CheckBmpMasks(std::uint32_t masks[3]) {
  for (int i = 0; i < 3; ++i) {
    if (!IsContiguousMask(masks[i])) return LoadCheck::BmpMaskNotContiguous;
  }
  for (int i = 0; i < 3; ++i) masks[i] = NarrowMask(masks[i]);
  return LoadCheck::None;
}

namespace {

// A picture this many pixels, or rows, larger than its run-length data sets
// or enters gets its planes all the same (the unset pixels are transparent);
// beyond it, planes (a row is an allocation of its own) would be spent on
// what the file does not hold.
constexpr std::uint64_t kUnsetAllowance = std::uint64_t{1} << 24;
constexpr std::uint64_t kUnreachedRowsAllowance = std::uint64_t{1} << 16;

// The palette as 4-byte entries (blue, green, red, reserved), whatever size
// the file's entries have. False when a read falls short.
bool ReadPalette(std::FILE* file, const BmpLayout& layout, std::vector<std::uint8_t>* palette) {
  const std::size_t entries = layout.paletteEntries;
  const std::size_t entryBytes = layout.paletteEntryBytes;
  std::vector<std::uint8_t> stored(entryBytes * entries);
  if (!stored.empty() && (std::fseek(file, long{layout.paletteStart}, SEEK_SET) != 0 ||
                          std::fread(stored.data(), 1, stored.size(), file) != stored.size()))
    return false;
  palette->assign(kPaletteEntryBytes * entries, 0);
  for (std::size_t i = 0; i < entries; ++i)
    std::memcpy(palette->data() + kPaletteEntryBytes * i, stored.data() + entryBytes * i, 3);
  return true;
}

}  // namespace

int KRgb::ReadBmp(std::FILE* file) {
  Failure = LoadFailure::None;
  FailedCheck = LoadCheck::None;
  Extras = {};
  if (file == nullptr) return Refuse(LoadCheck::NoFile);
  std::uint64_t fileLength = 0;
  if (!MeasureFile(file, &fileLength)) return Refuse(LoadCheck::NotMeasurable);

  // Every header and the masks stand in the first bytes; what a short file
  // lacks reads as 0 and the checks refuse it by the file's length.
  std::uint8_t prefix[kPrefixBytes] = {};
  const std::size_t got = std::fread(prefix, 1, sizeof prefix, file);
  // Fields past a read that fell short hold nothing of the file.
  if (got < sizeof prefix && ReadFellShort(file, fileLength)) return Refuse(LoadCheck::ShortRead);
  BmpFileHeader fh;
  BmpInfoHeader ih;
  BmpHeaderTail tail;
  ParseHeaders(prefix, &fh, &ih, &tail);

  const BmpLayout layout = CheckBmpHeaders(fh, ih, fileLength, tail);
  if (layout.check == LoadCheck::BmpRunLength) {
    // Refused, but only after the picture has its size and depth; nothing
    // is allocated for data that is never decoded.
    Width = layout.width;
    Height = layout.height;
    BitCount = static_cast<std::int32_t>(layout.bitCount);
    return Refuse(LoadCheck::BmpRunLength);
  }
  if (layout.check != LoadCheck::None) return Refuse(layout.check);

  std::uint32_t masks[4] = {layout.masks[0], layout.masks[1], layout.masks[2], layout.masks[3]};
  if (layout.masksInFile) {
    if (!IsContiguousMask(masks[3])) return Refuse(LoadCheck::BmpMaskNotContiguous);
    // Past a 40-byte header, channels finer than 8 bits are a precision
    // the rewrite would drop; a 40-byte header's are narrowed as ever.
    if (ih.biSize != 40)
      Extras.precision = CountBits(masks[0]) > 8 || CountBits(masks[1]) > 8 || CountBits(masks[2]) > 8;
    const LoadCheck maskCheck = CheckBmpMasks(masks);
    if (maskCheck != LoadCheck::None) return Refuse(maskCheck);
  }
  Extras.colourProfile = layout.colourProfile;

  // Bounded by the file's length, checked above.
  std::vector<std::uint8_t> palette;
  if (!ReadPalette(file, layout, &palette)) return Refuse(LoadCheck::ShortRead);

  if (layout.runLength != 0) {
    const RunLengthMeasure measure =
        MeasureRunLength(fh, layout.width, layout.height, layout.runLength, file);
    if (measure.check != LoadCheck::None) return Refuse(measure.check);
    const std::uint64_t pixels = std::uint64_t(layout.width) * std::uint64_t(layout.height);
    const std::uint64_t rows = std::uint64_t(layout.height);
    if (pixels - measure.covered > measure.covered + kUnsetAllowance ||
        rows - measure.rowsReached > measure.rowsReached + kUnreachedRowsAllowance)
      return Refuse(LoadCheck::BmpRunLengthSparse);
    Extras.runLength = true;
    Extras.transparency = measure.covered < pixels;
  }

  Width = layout.width;
  Height = layout.height;
  for (KPlane* plane : {&Red, &Green, &Blue}) {
    *plane = AllocPlane(Width, Height);
    if (*plane == nullptr) return Refuse(LoadCheck::PlaneRefused);
  }
  BitCount = static_cast<std::int32_t>(layout.bitCount);

  const std::uint8_t* entries = layout.paletteEntries > 0 ? palette.data() : nullptr;
  const std::uint32_t count = layout.paletteEntries;
  if (layout.runLength == 4) return ReadBmpRle4(fh, ih, entries, count, masks, file);
  if (layout.runLength == 8) return ReadBmpRle8(fh, ih, entries, count, masks, file);
  if (masks[3] != 0) return ReadBmpWithAlpha(*this, fh, ih, masks, file);
  switch (layout.bitCount) {
    case 1:
      return ReadBmp1(fh, ih, entries, count, masks, file);
    case 2:
      return ReadBmp2(*this, fh, ih, entries, count, file);
    case 4:
      return ReadBmp4(fh, ih, entries, count, masks, file);
    case 8:
      return ReadBmp8(fh, ih, entries, count, masks, file);
    case 16:
      return ReadBmp16(fh, ih, entries, count, masks, file);
    case 24:
      return ReadBmp24(fh, ih, entries, count, masks, file);
    default:
      return ReadBmp32(fh, ih, entries, count, masks, file);
  }
}
