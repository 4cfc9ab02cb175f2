// Pieces of the BMP reader shared by the header reader, the row decoders and
// the tests: the header check, the signed little-endian field reader and the
// channel-mask helpers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/KRgb.h"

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
  std::uint32_t paletteEntries = 0;    // read from offset 54 at 1, 4 and 8 bits
  bool masksInFile = false;            // three masks follow the headers at 54
  std::uint32_t masks[3] = {0, 0, 0};  // the default masks, when not in the file
  std::uint32_t rowLength = 0;         // bytes per stored row, padding included
  std::uint32_t dataBytes = 0;         // rowLength * height, from bfOffBits on
};

// Checks the two header records against the file's length, in a fixed order,
// and says what the decoders need or which check refuses the file. Pure: no
// file, no allocation. Every size it derives from the fields is computed with
// the checked helpers of core/SizeMath.h.
BmpLayout CheckBmpHeaders(const BmpFileHeader& fh, const BmpInfoHeader& ih,
                          std::uint64_t fileLength);

// Checks masks read from the file (red, green, blue) and narrows each to its
// 8 highest bits. BmpMaskNotContiguous, masks unchanged, when one is not a
// single run of bits.
LoadCheck CheckBmpMasks(std::uint32_t masks[3]);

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
