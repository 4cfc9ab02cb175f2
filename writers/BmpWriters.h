// Uncompressed BMP output: the 54 header bytes, the palette writers at 1, 4
// and 8 bits and the true-colour writer at 24 bits.
//
// A file written here is a 14-byte file header, a 40-byte information header,
// 4 bytes (blue, green, red, 0) per palette entry and the pixel rows, bottom
// row first, each padded with zero bytes to a multiple of 4.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>

#include "writers/replace/SafeReplace.h"

class KRgb;

// The size and offset fields of the headers are 32 bits wide: a picture whose
// file would be larger is refused rather than written with wrong sizes.
inline constexpr std::uint64_t kMaxBmpFileSize = std::numeric_limits<std::uint32_t>::max();

// Writes value as four bytes, least significant first, in one write.
// Returns the number of 4-byte items the stream accepted (1 or 0).
int WriteInt32(std::int32_t value, std::FILE* out);

// Writes the file header and the information header for `depth` (1, 4, 8 or
// 24) with `paletteCount` entries following (taken as 0 at 24 bits), from the
// start of the stream. Returns 1 when all 54 bytes were accepted. Returns 0
// having written nothing and left the stream where it was for any other
// depth, a negative size or palette count, or a file beyond kMaxBmpFileSize;
// and 0 when the stream refused a byte.
int WriteBmpHeader(const KRgb& picture, std::FILE* out, int depth, int paletteCount);

// Size in bytes of the BMP these writers produce for the picture; 0 for a
// depth other than 1, 4, 8 and 24 or a negative size or palette count.
std::uint64_t BmpFileSize(std::int32_t width, std::int32_t height, int depth, int paletteCount);

// Each replaces the file at `path` with the picture and returns 1 once the
// complete new contents are safely in place; 0 when the picture has more
// colours than the palette holds or the file cannot be replaced, and then the
// file keeps its old bytes (errno tells why, 0 for a refused picture, EFBIG
// for a file beyond kMaxBmpFileSize). The palette holds exactly the distinct
// colours, ascending by colour key; a picture without pixels gets one black
// entry. Running out of memory throws std::bad_alloc before the file is
// touched. See FileReplacement for how the file is replaced; errno is ESTALE
// when the file changed while the new contents were being written, and then
// it is left as the other program left it.
int WriteBmp1(const KRgb& picture, const char* path);
int WriteBmp4(const KRgb& picture, const char* path);
int WriteBmp8(const KRgb& picture, const char* path);
int WriteBmp24(const KRgb& picture, const char* path);

// The writer for `depth` (1, 4, 8 or 24) with the whole of a replacement
// request: the writers above are this with a request of the path alone. A
// refused picture is Failed with error 0.
ReplaceStatus WriteBmpAt(const KRgb& picture, int depth, const ReplaceRequest& request);
