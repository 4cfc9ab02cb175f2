// The BMP header, palette and mask reader.
//
// File layout (little-endian):
//   0   14-byte file header: "BM", size, two reserved words, offset of the rows
//   14  40-byte information header: size 40, width, signed height (positive:
//       rows stored bottom-up), planes, bits per pixel, compression, ...
//   54  palette at 1, 4 and 8 bits (4 bytes per entry: blue, green, red, 0),
//       or three channel masks at 16 and 32 bits when compression is non-zero
//   bfOffBits  the pixel rows, each padded to a multiple of 4 bytes
//
// Every claim of the headers is checked against the file's length before
// anything is allocated, so the row decoders can run without per-pixel checks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "readers/BmpRead.h"
#include "readers/ReaderSupport.h"

namespace {

constexpr std::uint64_t kHeadersEnd = 54;
constexpr std::uint64_t kBiSizeEnd = 18;  // the file header plus biSize
constexpr std::uint64_t kMaskBytes = 12;
constexpr std::uint64_t kPaletteEntryBytes = 4;

std::uint16_t ReadUint16(std::FILE* file) {
  std::uint8_t b[2] = {0, 0};
  if (std::fread(b, 1, 2, file) != 2) return 0;
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t ReadUint32(std::FILE* file) { return static_cast<std::uint32_t>(ReadInt32(file)); }

void ReadHeaders(std::FILE* file, BmpFileHeader* fh, BmpInfoHeader* ih) {
  fh->bfType = ReadUint16(file);
  fh->bfSize = ReadUint32(file);
  fh->bfReserved1 = ReadUint16(file);
  fh->bfReserved2 = ReadUint16(file);
  fh->bfOffBits = ReadUint32(file);
  ih->biSize = ReadUint32(file);
  ih->biWidth = ReadInt32(file);
  ih->biHeight = ReadInt32(file);
  ih->biPlanes = ReadUint16(file);
  ih->biBitCount = ReadUint16(file);
  ih->biCompression = ReadUint32(file);
  ih->biSizeImage = ReadUint32(file);
  ih->biXPelsPerMeter = ReadInt32(file);
  ih->biYPelsPerMeter = ReadInt32(file);
  ih->biClrUsed = ReadUint32(file);
  ih->biClrImportant = ReadUint32(file);
}

bool IsSupportedDepth(std::uint16_t bitCount) {
  switch (bitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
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
                          std::uint64_t fileLength) {
  BmpLayout layout;
  const auto refuse = [&layout](LoadCheck check) {
    layout.check = check;
    return layout;
  };

  // A file too short for biSize is damaged; one that names another header
  // size is a kind of BMP we do not read, even when it is short.
  if (fileLength < kBiSizeEnd) return refuse(LoadCheck::BmpFileHeaderCut);
  if (fh.bfType != 0x4D42) return refuse(LoadCheck::BmpSignature);
  if (ih.biSize != 40) return refuse(LoadCheck::BmpHeaderSize);
  if (fileLength < kHeadersEnd) return refuse(LoadCheck::BmpInfoHeaderCut);
  if (!IsSupportedDepth(ih.biBitCount)) return refuse(LoadCheck::BmpDepth);
  if (ih.biWidth < 0) return refuse(LoadCheck::BmpNegativeWidth);
  // A zero height has no rows to give a row length; INT32_MIN has no magnitude.
  if (ih.biHeight == 0) return refuse(LoadCheck::BmpZeroHeight);
  if (ih.biHeight == std::numeric_limits<std::int32_t>::min())
    return refuse(LoadCheck::BmpHeightWithoutMagnitude);
  const std::int32_t width = ih.biWidth;
  const std::int32_t height = ih.biHeight < 0 ? -ih.biHeight : ih.biHeight;
  const unsigned bitCount = ih.biBitCount;

  // What stands between the headers and the rows: the palette (biClrUsed
  // entries, or all that the depth can address) or the three masks.
  const bool hasPalette = bitCount <= 8;
  const bool masksInFile = (bitCount == 16 || bitCount == 32) && ih.biCompression != 0;
  const std::uint32_t paletteEntries = !hasPalette         ? 0
                                       : ih.biClrUsed != 0 ? ih.biClrUsed
                                                           : std::uint32_t{1} << bitCount;
  std::uint64_t tableBytes = masksInFile ? kMaskBytes : 0;
  std::uint64_t tableEnd = 0;
  if (hasPalette && !CheckedMul<std::uint64_t>(kPaletteEntryBytes, paletteEntries, &tableBytes))
    return refuse(LoadCheck::BmpTableBeyondFile);
  if (!CheckedAdd<std::uint64_t>(kHeadersEnd, tableBytes, &tableEnd) || tableEnd > fileLength)
    return refuse(LoadCheck::BmpTableBeyondFile);
  if (fh.bfOffBits < tableEnd) return refuse(LoadCheck::BmpRowsOverlapTable);

  layout.width = width;
  layout.height = height;
  layout.bitCount = bitCount;
  // Run-length data cannot be measured against the file before decoding,
  // and is not decoded at all.
  if (hasPalette && bitCount > 1 && ih.biCompression != 0) return refuse(LoadCheck::BmpRunLength);

  // The rows must lie inside the file: in 64 bits neither the row length
  // (below 2^35) nor its product with the height can wrap unseen.
  const std::uint64_t rowLength = RowLength(static_cast<std::uint32_t>(width), bitCount);
  std::uint64_t dataBytes = 0;
  std::uint64_t dataEnd = 0;
  if (!CheckedMul<std::uint64_t>(rowLength, static_cast<std::uint64_t>(height), &dataBytes) ||
      !CheckedAdd<std::uint64_t>(fh.bfOffBits, dataBytes, &dataEnd) || dataEnd > fileLength)
    return refuse(LoadCheck::BmpRowsBeyondFile);

  // Sizes the rest of the program holds in signed 32 bits.
  constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  std::uint64_t rowBits = 0;
  std::uint64_t pixels = 0;
  if (!CheckedMul<std::uint64_t>(bitCount, static_cast<std::uint64_t>(width), &rowBits) ||
      rowBits > kInt32Max || dataBytes > kInt32Max ||
      !CheckedMul<std::uint64_t>(static_cast<std::uint64_t>(width),
                                 static_cast<std::uint64_t>(height), &pixels) ||
      pixels > kMaxPixels)
    return refuse(LoadCheck::BmpTooLarge);

  layout.paletteEntries = paletteEntries;
  layout.masksInFile = masksInFile;
  if (bitCount == 16 && !masksInFile) {
    layout.masks[0] = 0x7C00;
    layout.masks[1] = 0x03E0;
    layout.masks[2] = 0x001F;
  } else if (bitCount == 32 && !masksInFile) {
    layout.masks[0] = 0x00FF0000;
    layout.masks[1] = 0x0000FF00;
    layout.masks[2] = 0x000000FF;
  }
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

int KRgb::ReadBmp(std::FILE* file) {
  Failure = LoadFailure::None;
  FailedCheck = LoadCheck::None;
  if (file == nullptr) return Refuse(LoadCheck::NoFile);
  std::uint64_t fileLength = 0;
  if (!MeasureFile(file, &fileLength)) return Refuse(LoadCheck::NotMeasurable);

  BmpFileHeader fh;
  BmpInfoHeader ih;
  ReadHeaders(file, &fh, &ih);
  // Fields past a read that fell short hold nothing of the file.
  if (ReadFellShort(file, fileLength)) return Refuse(LoadCheck::ShortRead);

  const BmpLayout layout = CheckBmpHeaders(fh, ih, fileLength);
  if (layout.check == LoadCheck::BmpRunLength) {
    // Refused, but only after the picture has its size and depth; nothing
    // is allocated for data that is never decoded.
    Width = layout.width;
    Height = layout.height;
    BitCount = static_cast<std::int32_t>(layout.bitCount);
    Refuse(LoadCheck::BmpRunLength);
    const std::uint32_t noMasks[3] = {0, 0, 0};
    return layout.bitCount == 4 ? ReadBmpRle4(fh, ih, nullptr, 0, noMasks, file)
                                : ReadBmpRle8(fh, ih, nullptr, 0, noMasks, file);
  }
  if (layout.check != LoadCheck::None) return Refuse(layout.check);

  std::uint32_t masks[3] = {layout.masks[0], layout.masks[1], layout.masks[2]};
  if (layout.masksInFile) {
    for (std::uint32_t& mask : masks) mask = ReadUint32(file);
    if (ReadFellShort(file, fileLength)) return Refuse(LoadCheck::ShortRead);
    const LoadCheck maskCheck = CheckBmpMasks(masks);
    if (maskCheck != LoadCheck::None) return Refuse(maskCheck);
  }

  // Bounded by the file's length, checked above.
  std::vector<std::uint8_t> palette(kPaletteEntryBytes * std::size_t{layout.paletteEntries});
  if (!palette.empty() && std::fread(palette.data(), 1, palette.size(), file) != palette.size())
    return Refuse(LoadCheck::ShortRead);

  Width = layout.width;
  Height = layout.height;
  for (KPlane* plane : {&Red, &Green, &Blue}) {
    *plane = AllocPlane(Width, Height);
    if (*plane == nullptr) return Refuse(LoadCheck::PlaneRefused);
  }
  BitCount = static_cast<std::int32_t>(layout.bitCount);

  const std::uint8_t* entries = layout.paletteEntries > 0 ? palette.data() : nullptr;
  const std::uint32_t count = layout.paletteEntries;
  switch (layout.bitCount) {
    case 1:
      return ReadBmp1(fh, ih, entries, count, masks, file);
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
