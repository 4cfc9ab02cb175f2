// Pieces of the BMP reader shared by the header reader, the row decoders and
// the tests: the signed little-endian field reader and the channel-mask helpers.
#pragma once

#include <cstdint>
#include <cstdio>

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
