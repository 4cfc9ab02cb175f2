// One picture held as three 8-bit colour planes.
//
// A plane is an array of Height row pointers; each row is its own zero-filled
// allocation of Width bytes. Row 0 is the top row of the picture, column 0 the
// leftmost pixel. Whatever the source depth, every pixel is a full red, green
// and blue triple; only BitCount remembers how many bits per pixel the file had.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/Census.h"

using KPlane = std::uint8_t**;

// Why the last Load returned 0. Kept beside the picture so that callers which
// report on each file can say what went wrong; the planes never depend on it.
enum class LoadFailure : std::uint8_t {
  None,            // Load succeeded, or has not been called
  CannotOpen,      // open or the first read failed; LoadErrno holds errno
  NotAPicture,     // the first two bytes name no supported format
  Unsupported,     // a known format with a header, depth or size we do not read
  Compressed,      // BMP rows compressed in a way not read (top-down
                   // run-length, OS/2 Huffman or 24-bit run-length)
  Damaged,         // truncated, inconsistent sizes, bad palette index or mask
  OutOfMemory,     // a plane could not be allocated
  NotRegularFile,  // a FIFO, device or socket: never read, so nothing can block
};

// Which check refused the last load: finer than LoadFailure, to which each
// check belongs (FailureOf). It names the test that failed, for a verbose
// report, for tests, and for telling what a fuzz input ran into.
enum class LoadCheck : std::uint8_t {
  None,  // nothing refused the file
  // Opening and reading, for every format.
  NoFile,
  OpenFailed,
  IsFolder,
  NotRegularFile,
  SignatureUnreadable,
  UnknownSignature,
  NotMeasurable,
  ShortRead,
  SeekFailed,
  PlaneRefused,
  // BMP headers, in the order they are checked, then the decoders.
  BmpFileHeaderCut,
  BmpSignature,
  BmpHeaderSize,
  BmpInfoHeaderCut,
  BmpDepth,
  BmpNegativeWidth,
  BmpZeroHeight,
  BmpHeightWithoutMagnitude,
  BmpTableBeyondFile,
  BmpRowsOverlapTable,
  BmpRunLength,
  BmpRowsBeyondFile,
  BmpTooLarge,
  BmpMaskNotContiguous,
  BmpPaletteIndexMissing,
  BmpDecoderArguments,
  // PNM headers and samples.
  PnmMagicMissing,
  PnmHeaderCut,
  PnmSizeMissing,
  PnmNegativeSize,
  PnmSizeBeyondRange,
  PnmMaxValueMissing,
  PnmTwoByteSamples,
  PnmHeaderEndMissing,
  PnmSamplesBeyondFile,
  PnmRowsBeyondFile,
  PnmTooLarge,
  PnmSampleAboveMaximum,
  // Kinds of BMP read since, and the refusals that came with them.
  BmpEmbeddedPicture,
  BmpHuffman,
  BmpRunLength24,
  Bmp64Bits,
  BmpCompression,
  BmpRunPastRow,
  BmpRunPastPicture,
  BmpRunLengthCut,
  BmpRunLengthSparse,
  // Text PNM and PAM.
  PnmSampleMissing,
  PamHeaderLine,
  PamDepth,
  PamTupleType,
};

// The user-facing reason a check belongs to (None for LoadCheck::None).
LoadFailure FailureOf(LoadCheck check);
// A short English text for a check, e.g. "rows reach past the end of the file".
const char* DescribeLoadCheck(LoadCheck check);

// The two BMP header records, field by field as they stand in the file.
struct BmpFileHeader {
  std::uint16_t bfType = 0;
  std::uint32_t bfSize = 0;
  std::uint16_t bfReserved1 = 0;
  std::uint16_t bfReserved2 = 0;
  std::uint32_t bfOffBits = 0;
};

struct BmpInfoHeader {
  std::uint32_t biSize = 0;
  std::int32_t biWidth = 0;
  std::int32_t biHeight = 0;
  std::uint16_t biPlanes = 0;
  std::uint16_t biBitCount = 0;
  std::uint32_t biCompression = 0;
  std::uint32_t biSizeImage = 0;
  std::int32_t biXPelsPerMeter = 0;
  std::int32_t biYPelsPerMeter = 0;
  std::uint32_t biClrUsed = 0;
  std::uint32_t biClrImportant = 0;
};

class KRgb {
 public:
  std::int32_t Width;
  std::int32_t Height;
  std::int32_t BitCount;  // bits per pixel of the source file, 0 until read
  KPlane Red;
  KPlane Green;
  KPlane Blue;

  // What the planes do not hold of the source file, noted by the readers.
  // The rewrite keeps three 8-bit channels and nothing else, so a file with
  // any of the first three is left as it is; run-length files are rewritten
  // only when the new file is smaller. Cleared by every load.
  struct SourceExtras {
    bool transparency = false;   // alpha below opaque, or pixels left unset
    bool colourProfile = false;  // a colour space that is not sRGB
    bool precision = false;      // samples finer than 8 bits
    bool runLength = false;      // compressed rows
  } Extras;

  LoadFailure Failure = LoadFailure::None;
  LoadCheck FailedCheck = LoadCheck::None;  // which check gave Failure
  int LoadErrno = 0;

  // The palette the last CountColors found, for the palette writers, which
  // check it against the planes before they use it. Mutable: it caches what
  // the planes hold, and the census, which only reads the picture, fills it.
  mutable CensusPalette Census;

  KRgb();
  ~KRgb();
  KRgb(const KRgb&) = delete;
  KRgb& operator=(const KRgb&) = delete;

  std::int32_t GetBitCount() const { return BitCount; }

  // A zero-filled plane of `height` rows of `width` bytes, or null when any
  // request is refused or the size is negative or does not fit size_t.
  // Nothing is left allocated when it returns null.
  static KPlane AllocPlane(std::int32_t width, std::int32_t height);
  // Releases every row, then the array. With rows <= 0 only the array.
  static void FreePlane(KPlane plane, std::int32_t rows);

  // Records a refusal: FailedCheck = check, Failure = FailureOf(check).
  // Returns 0, the readers' result for a refusal.
  int Refuse(LoadCheck check);

  // The shapes of Load, the three readers, SkipComments and the decoders'
  // shared signature are fixed: the window, the command-line tool and the
  // tests call them as they are. Helpers beside them return bool (or a
  // LoadCheck) and are free to change.

  // Reads the picture at `path`, choosing the reader by the first two bytes.
  // Only a regular file is read: anything else is refused without waiting
  // for it. Returns 1 on success, 0 otherwise (Failure tells why).
  int Load(const char* path);
  // The same for `path` relative to the open folder `folder`, as openat
  // takes them. Unless folder is AT_FDCWD, a symbolic link at `path` is not
  // followed but refused as not a regular file.
  int LoadAt(int folder, const char* path);

  // Readers: each takes the open file, rewinds it and returns 1 or 0.
  int ReadBmp(std::FILE* file);
  int ReadPpm(std::FILE* file);
  int ReadPgm(std::FILE* file);
  // Leaves the file at the start of the first line without '#'. Returns 0
  // when the end of the file came first.
  int SkipComments(std::FILE* file);

  // BMP row decoders. The palette holds paletteCount entries of 4 bytes
  // (blue, green, red, reserved); masks are red, green, blue.
  int ReadBmp1(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
               std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);
  int ReadBmp4(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
               std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);
  int ReadBmp8(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
               std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);
  int ReadBmp16(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);
  int ReadBmp24(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);
  int ReadBmp32(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);
  int ReadBmpRle4(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                  std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);
  int ReadBmpRle8(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                  std::uint32_t paletteCount, const std::uint32_t masks[3], std::FILE* file);

 private:
  void ReleasePlanes();
};
