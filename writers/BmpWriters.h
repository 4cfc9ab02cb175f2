// Uncompressed BMP output: the 54 header bytes, the palette writers at 1, 4
// and 8 bits and the true-colour writer at 24 bits.
#pragma once

#include <cstdint>
#include <cstdio>

class KRgb;

// Writes value as four bytes, least significant first, in one write.
// Returns the number of 4-byte items the stream accepted (1 or 0).
int WriteInt32(std::int32_t value, std::FILE* out);

// Writes the file header and the information header for `depth` (1, 4, 8 or
// 24) with `paletteCount` entries following (taken as 0 at 24 bits).
// Returns 0 for any other depth, having written nothing.
int WriteBmpHeader(const KRgb& picture, std::FILE* out, int depth, int paletteCount);

// Size in bytes of the BMP these writers produce for the picture.
std::uint64_t BmpFileSize(std::int32_t width, std::int32_t height, int depth, int paletteCount);

// Each replaces the file at `path` with the picture and returns 1 once the
// complete new contents are safely in place; 0 when the picture has more
// colours than the palette holds or the file cannot be replaced, and then the
// file keeps its old bytes (errno tells why, 0 for a refused picture).
int WriteBmp1(const KRgb& picture, const char* path);
int WriteBmp4(const KRgb& picture, const char* path);
int WriteBmp8(const KRgb& picture, const char* path);
int WriteBmp24(const KRgb& picture, const char* path);
