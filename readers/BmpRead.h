// Pieces of the BMP reader shared by the header reader, the row decoders and
// the tests: the header check, the signed little-endian field reader and the
// channel-mask helpers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/KRgb.h"

// What a BMP's headers hold beyond the 40-byte information header's fields,
// read from the file's first bytes: the four masks wherever they stand (at
// offset 54, inside a 52- to 124-byte header or just after a 40-byte one)
// and the colour space of a version 4 or 5 header.
struct BmpHeaderTail {
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::uint32_t colourSpace = 0;          // 0: calibrated RGB (or none given)
  bool calibrated = false;                // an end point or gamma is non-zero
};

// What the headers of a BMP give the rest of the reader once they have been
// checked against the file's length.
struct BmpLayout {
  LoadCheck check = LoadCheck::None;  // None: accepted; otherwise the refusal
  // Set once the size checks have passed (also for BmpRunLength, whose
  // picture gets its size before the file is refused).
  std::int32_t width = 0;
  std::int32_t height = 0;  // the magnitude of biHeight
  unsigned bitCount = 0;
  // Set when the headers are accepted.
  std::uint32_t paletteEntries = 0;     // read from paletteStart at 1 to 8 bits
  std::uint32_t paletteStart = 54;      // 14 + the information header's size
  std::uint32_t paletteEntryBytes = 4;  // 3 after a 12-byte header
  bool masksInFile = false;             // the masks come from the file
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha to decode with
  unsigned runLength = 0;               // 4 or 8 for run-length rows, else 0
  bool colourProfile = false;           // a colour space other than sRGB
  std::uint32_t rowLength = 0;          // bytes per stored row, padding included
  std::uint32_t dataBytes = 0;          // rowLength * height, from bfOffBits on
};

// Checks the two header records (as the 40-byte header's fields, whatever
// size the file's header has: a 12-byte header's fields are moved to their
// places, fields past a shorter header's end are 0) and the tail against the
// file's length, in a fixed order, and says what the decoders need or which
// check refuses the file. Pure: no file, no allocation. Every size it derives
// from the fields is computed with the checked helpers of core/SizeMath.h.
BmpLayout CheckBmpHeaders(const BmpFileHeader& fh, const BmpInfoHeader& ih,
                          std::uint64_t fileLength, const BmpHeaderTail& tail = {});

// Checks masks read from the file (red, green, blue) and narrows each to its
// 8 highest bits. BmpMaskNotContiguous, masks unchanged, when one is not a
// single run of bits.
LoadCheck CheckBmpMasks(std::uint32_t masks[3]);

// The 2-bit decoder, beside the members of KRgb: four pixels a byte, the
// first in the two highest bits.
int ReadBmp2(KRgb& picture, const BmpFileHeader& fh, const BmpInfoHeader& ih,
             const std::uint8_t* palette, std::uint32_t paletteCount, std::FILE* file);

// The 16- and 32-bit decoders with an alpha mask: as ReadBmp16 and ReadBmp32,
// and they note transparency on the picture when a pixel is neither fully
// opaque nor the alpha 0 of every pixel (which means no alpha at all).
int ReadBmpWithAlpha(KRgb& picture, const BmpFileHeader& fh, const BmpInfoHeader& ih,
                     const std::uint32_t masks[4], std::FILE* file);

// What a walk over run-length data found: the pixels its runs set. Fewer
// than width * height leave the rest unset (transparent).
struct RunLengthMeasure {
  LoadCheck check = LoadCheck::None;
  std::uint64_t covered = 0;
  std::uint32_t rowsReached = 0;  // stored rows the data entered, from the bottom
};

// The first pass over run-length rows (bits 4 or 8) from bfOffBits: checks
// every run and escape against the row and the picture and counts the
// pixels set, without allocating anything.
RunLengthMeasure MeasureRunLength(const BmpFileHeader& fh, std::int32_t width,
                                  std::int32_t height, unsigned bits, std::FILE* file);

// Reads 4 bytes as a signed 32-bit little-endian integer, whatever the host's
// byte order. A short read gives 0 and leaves the stream's end-of-file flag
// set, which tells the caller that the field is missing.
std::int32_t ReadInt32(std::FILE* file);

// Number of set bits, 0 to 32.
int CountBits(std::uint32_t mask);
// Index of the lowest / highest set bit; 255 for a zero mask.
std::uint8_t LowestBit(std::uint32_t mask);
std::uint8_t HighestBit(std::uint32_t mask);
// 1 when the set bits form one unbroken run (a zero mask counts as one), else 0.
int IsContiguousMask(std::uint32_t mask);
