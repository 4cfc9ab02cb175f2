// The picture formats read here, in one table: the bytes that open a file of
// each, its reader, and how -o names its output. Loading, the folder walk of
// the command-line tool (which passes over files whose first bytes name no
// format) and the output naming all look a format up here, so a new format
// is one new row.
#pragma once

#include <cstddef>
#include <cstdio>

class KRgb;

// The most leading bytes any signature compares.
inline constexpr std::size_t kSignatureBytes = 3;

struct PictureFormat {
  const char* name;             // "BMP", "PPM", ...
  const char* signature;        // the first bytes of every file of the format
  std::size_t signatureLength;  // 1 to kSignatureBytes
  int (*read)(KRgb& picture, std::FILE* file);  // the reader, given the open file
  // The extension -o gives the output in place of the file's own, or null
  // when the output keeps the name (the output is always a BMP).
  const char* outputExtension;
};

// The format whose signature the first `length` bytes of a file begin with
// (fewer than kSignatureBytes when the file is shorter), or null.
const PictureFormat* FindPictureFormat(const unsigned char* bytes, std::size_t length);
