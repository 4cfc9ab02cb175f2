/*
 * Builds the 54-byte header of an uncompressed BMP: a 14-byte file header and a 40-byte
 * information header, each field written least significant byte first. BmpFileSize checks the
 * depth, sizes and palette count, returning 0 for any it refuses. WriteBmpHeader relies on that 0
 * and on kMaxBmpFileSize to refuse a picture before it seeks, so nothing is written then. The
 * field writes are chained, so the first refused write skips all that follow.
 */
#include <cstdint>
#include <cstdio>

#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "writers/BmpWriters.h"

namespace {

constexpr std::uint32_t kHeaderBytes = 54;
constexpr std::uint32_t kInfoHeaderBytes = 40;

// Only these depths are produced; 16 and 32 make BmpFileSize return 0.
bool IsWrittenDepth(int depth) { return depth == 1 || depth == 4 || depth == 8 || depth == 24; }

bool WriteUInt16(std::uint32_t value, std::FILE* out) {
  const std::uint8_t bytes[2] = {std::uint8_t(value & 0xFF), std::uint8_t((value >> 8) & 0xFF)};
  return std::fwrite(bytes, sizeof bytes, 1, out) == 1;
}

bool WriteUInt32(std::uint32_t value, std::FILE* out) {
  const std::uint8_t bytes[4] = {std::uint8_t(value & 0xFF), std::uint8_t((value >> 8) & 0xFF),
                                 std::uint8_t((value >> 16) & 0xFF),
                                 std::uint8_t((value >> 24) & 0xFF)};
  return std::fwrite(bytes, sizeof bytes, 1, out) == 1;
}

}  // namespace

int WriteInt32(std::int32_t value, std::FILE* out) {
  // The two's complement bits of value, whatever the host's byte order.
  return WriteUInt32(static_cast<std::uint32_t>(value), out) ? 1 : 0;
}

std::uint64_t BmpFileSize(std::int32_t width, std::int32_t height, int depth, int paletteCount) {
  if (!IsWrittenDepth(depth) || width < 0 || height < 0 || paletteCount < 0) return 0;
  // At 24 bits no palette is written, whatever paletteCount says.
  const std::uint64_t palette = depth == 24 ? 0 : std::uint64_t(paletteCount);
  // At most 54 + 2^33 + (2^31 * 24 / 8 + 4) * 2^31, well inside 64 bits.
  return kHeaderBytes + 4 * palette +
         RowLength(std::uint32_t(width), std::uint32_t(depth)) * std::uint64_t(height);
}

int WriteBmpHeader(const KRgb& picture, std::FILE* out, int depth, int paletteCount) {
  const std::uint64_t fileSize = BmpFileSize(picture.Width, picture.Height, depth, paletteCount);
  // Checked before the seek, so a refused picture leaves the stream where it was.
  if (fileSize == 0 || fileSize > kMaxBmpFileSize) return 0;
  if (std::fseek(out, 0, SEEK_SET) != 0) return 0;

  const std::uint32_t palette = depth == 24 ? 0 : std::uint32_t(paletteCount);
  const std::uint32_t offBits = kHeaderBytes + 4 * palette;
  // Only the pixel rows: the file size less the headers and palette. It fits 32 bits because
  // fileSize was just checked against kMaxBmpFileSize.
  const auto imageSize = std::uint32_t(fileSize - offBits);
  bool ok = WriteUInt16(0x4D42, out);  // "BM"
  ok = ok && WriteUInt32(std::uint32_t(fileSize), out);
  ok = ok && WriteUInt16(0, out);
  ok = ok && WriteUInt16(0, out);
  ok = ok && WriteUInt32(offBits, out);
  ok = ok && WriteUInt32(kInfoHeaderBytes, out);
  // WriteInt32 reports success as 1, not true.
  ok = ok && WriteInt32(picture.Width, out) == 1;
  ok = ok && WriteInt32(picture.Height, out) == 1;  // positive: bottom row first
  ok = ok && WriteUInt16(1, out);                    // planes
  ok = ok && WriteUInt16(std::uint32_t(depth), out);
  ok = ok && WriteUInt32(0, out);  // uncompressed
  ok = ok && WriteUInt32(imageSize, out);
  ok = ok && WriteInt32(0, out) == 1;  // horizontal resolution
  ok = ok && WriteInt32(0, out) == 1;  // vertical resolution
  ok = ok && WriteUInt32(palette, out);
  ok = ok && WriteUInt32(0, out);  // all colours important
  return ok ? 1 : 0;
}
