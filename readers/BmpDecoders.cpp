// BMP row decoders and channel-mask helpers.
//
// Every decoder shares one frame: rows of RowLength(Width, depth) bytes, the
// length the header check measured against the file, are read from bfOffBits
// with one read each into one buffer, and the sign of biHeight gives their
// order (positive: the first stored row is the bottom row of the picture).
// biSizeImage is never used. Only the step from a row of file bytes to a row
// of the three planes differs between depths.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "readers/BmpRead.h"

namespace {

// The planes' rows for one picture row. The decoders write through these
// without aliasing the row buffer, which lets the compiler vectorise.
struct PlaneRow {
  std::uint8_t* __restrict red;
  std::uint8_t* __restrict green;
  std::uint8_t* __restrict blue;
};

// Reads every row and hands it to decodeRow(bytes, planeRow), which returns
// false when a pixel names a palette entry that is missing. Refuses, before reading, a call whose
// sizes could make a decoder read past its buffer or write past a plane.
template <typename DecodeRow>
int DecodeRows(KRgb& picture, const BmpFileHeader& fh, const BmpInfoHeader& ih,
               unsigned bitsPerPixel, std::FILE* file, DecodeRow decodeRow) {
  if (picture.Height < 1 || picture.Width < 0 || !picture.Red || !picture.Green || !picture.Blue)
    return picture.Refuse(LoadCheck::BmpDecoderArguments);
  if (file == nullptr) return picture.Refuse(LoadCheck::NoFile);
  const std::uint64_t rowLength =
      RowLength(static_cast<std::uint32_t>(picture.Width), bitsPerPixel);
  if (rowLength > std::uint64_t{std::numeric_limits<std::int32_t>::max()})
    return picture.Refuse(LoadCheck::BmpDecoderArguments);
  if (std::fseek(file, static_cast<long>(fh.bfOffBits), SEEK_SET) != 0)
    return picture.Refuse(LoadCheck::SeekFailed);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowLength));
  const bool bottomUp = ih.biHeight > 0;
  for (std::int32_t stored = 0; stored < picture.Height; ++stored) {
    const std::int32_t y = bottomUp ? picture.Height - 1 - stored : stored;
    // The length check makes a short read impossible unless the file shrank
    // or a read failed; the buffer then holds bytes of another row.
    if (std::fread(row.data(), 1, row.size(), file) != row.size())
      return picture.Refuse(LoadCheck::ShortRead);
    if (!decodeRow(row.data(), PlaneRow{picture.Red[y], picture.Green[y], picture.Blue[y]}))
      return picture.Refuse(LoadCheck::BmpPaletteIndexMissing);
  }
  return 1;
}

// The palette as three lookup tables, so that a pixel costs three loads.
// Entries past the palette's end stay 0 and are never used: `count` tells
// the decoders which indexes the file may hold.
struct PaletteTables {
  std::uint8_t red[256] = {};
  std::uint8_t green[256] = {};
  std::uint8_t blue[256] = {};
  std::uint32_t count = 0;

  PaletteTables(const std::uint8_t* palette, std::uint32_t paletteCount) {
    count = palette == nullptr ? 0 : paletteCount;
    for (std::uint32_t i = 0; i < count && i < 256; ++i) {
      blue[i] = palette[4 * i];
      green[i] = palette[4 * i + 1];
      red[i] = palette[4 * i + 2];
    }
  }

  // indexAt(x) gives pixel x's palette index. False when an index has no
  // entry; the row's bytes are then of no further use.
  template <typename IndexAt>
  bool Fill(PlaneRow out, std::int32_t width, IndexAt indexAt) const {
    unsigned missing = 0;
    for (std::int32_t x = 0; x < width; ++x) {
      const unsigned index = indexAt(x);
      missing |= index >= count;
      out.red[x] = red[index];
      out.green[x] = green[index];
      out.blue[x] = blue[index];
    }
    return missing == 0;
  }
};

// Shift and scale that move a channel of at most 8 bits to the top of a byte.
struct Channel {
  std::uint32_t mask;
  unsigned shift;
  unsigned scale;

  explicit Channel(std::uint32_t m)
      : mask(m), shift(m == 0 ? 0 : LowestBit(m)), scale(8 - unsigned(CountBits(m))) {}

  std::uint8_t From(std::uint32_t pixel) const {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>((pixel & mask) >> shift) << scale);
  }
};

// Masks reach the decoders narrowed to at most 8 bits; anything wider would
// make a negative scale.
bool MasksFit(const std::uint32_t masks[3]) {
  return masks != nullptr && CountBits(masks[0]) <= 8 && CountBits(masks[1]) <= 8 &&
         CountBits(masks[2]) <= 8;
}

// The 16- and 32-bit decoders: each pixel is a little-endian value of
// kBytes bytes from which the three masks pick the channels.
template <unsigned kBytes>
int DecodeMaskedRows(KRgb& picture, const BmpFileHeader& fh, const BmpInfoHeader& ih,
                     const std::uint32_t masks[3], std::FILE* file) {
  if (!MasksFit(masks)) return picture.Refuse(LoadCheck::BmpDecoderArguments);
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
  const std::int32_t width = picture.Width;
  return DecodeRows(picture, fh, ih, 8 * kBytes, file,
                    [&](const std::uint8_t* bytes, PlaneRow out) {
                      for (std::int32_t x = 0; x < width; ++x) {
                        const std::uint8_t* p = bytes + kBytes * std::size_t(x);
                        std::uint32_t pixel = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
                        if constexpr (kBytes == 4)
                          pixel |= std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
                        out.red[x] = red.From(pixel);
                        out.green[x] = green.From(pixel);
                        out.blue[x] = blue.From(pixel);
                      }
                      return true;
                    });
}

}  // namespace

int CountBits(std::uint32_t mask) { return std::popcount(mask); }

std::uint8_t LowestBit(std::uint32_t mask) {
  return mask == 0 ? 255 : static_cast<std::uint8_t>(std::countr_zero(mask));
}

std::uint8_t HighestBit(std::uint32_t mask) {
  return mask == 0 ? 255 : static_cast<std::uint8_t>(31 - std::countl_zero(mask));
}

int IsContiguousMask(std::uint32_t mask) {
  if (mask == 0) return 1;
  // Shifted down to bit 0, a single run is one less than a power of two.
  const std::uint32_t run = mask >> LowestBit(mask);
  return (run & (run + 1)) == 0 ? 1 : 0;
}

int KRgb::ReadBmp1(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                   std::uint32_t paletteCount, const std::uint32_t[3], std::FILE* file) {
  const PaletteTables tables(palette, paletteCount);
  const std::int32_t width = Width;
  return DecodeRows(*this, fh, ih, 1, file, [&](const std::uint8_t* bytes, PlaneRow out) {
    // The first pixel of a byte is its most significant bit.
    return tables.Fill(out, width, [bytes](std::int32_t x) {
      return unsigned(bytes[x >> 3] >> (7 - (x & 7))) & 1;
    });
  });
}

int KRgb::ReadBmp4(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                   std::uint32_t paletteCount, const std::uint32_t[3], std::FILE* file) {
  const PaletteTables tables(palette, paletteCount);
  const std::int32_t width = Width;
  return DecodeRows(*this, fh, ih, 4, file, [&](const std::uint8_t* bytes, PlaneRow out) {
    // Even pixels are high nibbles, odd pixels low nibbles.
    return tables.Fill(out, width, [bytes](std::int32_t x) {
      return unsigned(bytes[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
    });
  });
}

int KRgb::ReadBmp8(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                   std::uint32_t paletteCount, const std::uint32_t[3], std::FILE* file) {
  const PaletteTables tables(palette, paletteCount);
  const std::int32_t width = Width;
  return DecodeRows(*this, fh, ih, 8, file, [&](const std::uint8_t* bytes, PlaneRow out) {
    return tables.Fill(out, width, [bytes](std::int32_t x) { return unsigned{bytes[x]}; });
  });
}

int KRgb::ReadBmp16(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t*,
                    std::uint32_t, const std::uint32_t masks[3], std::FILE* file) {
  return DecodeMaskedRows<2>(*this, fh, ih, masks, file);
}

int KRgb::ReadBmp24(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t*,
                    std::uint32_t, const std::uint32_t[3], std::FILE* file) {
  const std::int32_t width = Width;
  return DecodeRows(*this, fh, ih, 24, file, [width](const std::uint8_t* bytes, PlaneRow out) {
    // Stored blue, green, red.
    for (std::int32_t x = 0; x < width; ++x) {
      out.blue[x] = bytes[3 * x];
      out.green[x] = bytes[3 * x + 1];
      out.red[x] = bytes[3 * x + 2];
    }
    return true;
  });
}

int KRgb::ReadBmp32(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t*,
                    std::uint32_t, const std::uint32_t masks[3], std::FILE* file) {
  return DecodeMaskedRows<4>(*this, fh, ih, masks, file);
}

int ReadBmp2(KRgb& picture, const BmpFileHeader& fh, const BmpInfoHeader& ih,
             const std::uint8_t* palette, std::uint32_t paletteCount, std::FILE* file) {
  const PaletteTables tables(palette, paletteCount);
  const std::int32_t width = picture.Width;
  return DecodeRows(picture, fh, ih, 2, file, [&](const std::uint8_t* bytes, PlaneRow out) {
    return tables.Fill(out, width, [bytes](std::int32_t x) {
      return unsigned(bytes[x >> 2] >> (6 - 2 * (x & 3))) & 3;
    });
  });
}

int ReadBmpWithAlpha(KRgb& picture, const BmpFileHeader& fh, const BmpInfoHeader& ih,
                     const std::uint32_t masks[4], std::FILE* file) {
  if (!MasksFit(masks)) return picture.Refuse(LoadCheck::BmpDecoderArguments);
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
  const std::uint32_t alpha = masks[3];
  const unsigned bytesPerPixel = picture.GetBitCount() == 16 ? 2 : 4;
  const std::int32_t width = picture.Width;
  std::uint32_t anyAlpha = 0;     // some pixel's alpha is not 0
  std::uint32_t allOpaque = alpha;  // every pixel's alpha is full
  const int result =
      DecodeRows(picture, fh, ih, 8 * bytesPerPixel, file, [&](const std::uint8_t* bytes, PlaneRow out) {
        for (std::int32_t x = 0; x < width; ++x) {
          const std::uint8_t* p = bytes + bytesPerPixel * std::size_t(x);
          std::uint32_t pixel = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
          if (bytesPerPixel == 4) pixel |= std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
          anyAlpha |= pixel & alpha;
          allOpaque &= pixel;
          out.red[x] = red.From(pixel);
          out.green[x] = green.From(pixel);
          out.blue[x] = blue.From(pixel);
        }
        return true;
      });
  // An alpha channel that is 0 everywhere is how writers say there is none.
  if (result == 1) picture.Extras.transparency = anyAlpha != 0 && (allOpaque & alpha) != alpha;
  return result;
}

namespace {

// Run-length data (compression 1 at 8 bits, 2 at 4 bits) is a list of pairs:
//   n v      n > 0: n pixels, all index v at 8 bits; at 4 bits the two
//            nibbles of v by turns, the high one first
//   0 0      end of line: the rest of the row stays unset
//   0 1      end of picture: every pixel not yet set stays unset
//   0 2 x y  move x pixels right and y rows on (up the picture)
//   0 n ...  n >= 3: n pixels given one by one (bytes at 8 bits, nibbles at
//            4), padded to an even number of bytes
// Rows go from the bottom of the picture up. A row is as wide as an
// uncompressed row's bytes hold pixels, its padding included: writers
// encode that padding too, and its pixels are dropped. WalkRunLength reads
// the data from bfOffBits and calls set(storedRow, x, index) for every
// pixel set inside the picture, after checking that every run and escape
// stays inside its row and the picture. Data that ends before the end of
// picture is damaged unless every pixel has been set.
struct RunLengthWalk {
  LoadCheck check = LoadCheck::None;
  std::uint64_t covered = 0;
  std::uint32_t row = 0;  // the stored row the walk ended in
};

template <typename SetPixel>
RunLengthWalk WalkRunLength(const BmpFileHeader& fh, std::int32_t width, std::int32_t height,
                            unsigned bits, std::FILE* file, SetPixel set) {
  RunLengthWalk walk;
  const auto fail = [&walk](LoadCheck check) {
    walk.check = check;
    return walk;
  };
  if (std::fseek(file, static_cast<long>(fh.bfOffBits), SEEK_SET) != 0)
    return fail(LoadCheck::SeekFailed);
  const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
  const auto width32 = static_cast<std::uint32_t>(width);
  // At most 2^31 pixels: the row length of a width below 2^31 in pixels.
  const auto w = static_cast<std::uint32_t>(RowLength(width32, bits) * 8 / bits);
  const auto h = static_cast<std::uint32_t>(height);
  std::uint32_t x = 0;
  std::uint32_t& row = walk.row;  // stored row: 0 is the bottom of the picture
  for (;;) {
    const int count = std::getc(file);
    const int value = count == EOF ? EOF : std::getc(file);
    if (value == EOF) {
      if (std::ferror(file)) return fail(LoadCheck::ShortRead);
      return walk.covered == pixels ? walk : fail(LoadCheck::BmpRunLengthCut);
    }
    if (count > 0) {
      if (row >= h) return fail(LoadCheck::BmpRunPastPicture);
      if (unsigned(count) > w - x) return fail(LoadCheck::BmpRunPastRow);
      for (int i = 0; i < count; ++i, ++x) {
        const unsigned index = bits == 8 ? unsigned(value) : (i & 1) ? value & 15 : value >> 4;
        if (x >= width32) continue;
        if (!set(row, x, index)) return fail(LoadCheck::BmpPaletteIndexMissing);
        ++walk.covered;
      }
    } else if (value == 0) {
      if (row >= h) return fail(LoadCheck::BmpRunPastPicture);
      ++row;
      x = 0;
    } else if (value == 1) {
      return walk;
    } else if (value == 2) {
      const int dx = std::getc(file);
      const int dy = dx == EOF ? EOF : std::getc(file);
      if (dy == EOF) return fail(std::ferror(file) ? LoadCheck::ShortRead : LoadCheck::BmpRunLengthCut);
      if (unsigned(dx) > w - x) return fail(LoadCheck::BmpRunPastRow);
      if (row >= h || unsigned(dy) >= h - row) return fail(LoadCheck::BmpRunPastPicture);
      x += unsigned(dx);
      row += unsigned(dy);
    } else {
      if (row >= h) return fail(LoadCheck::BmpRunPastPicture);
      if (unsigned(value) > w - x) return fail(LoadCheck::BmpRunPastRow);
      const unsigned stored = bits == 8 ? unsigned(value) : (unsigned(value) + 1) / 2;
      std::uint8_t given[256];
      const std::size_t padded = (stored + 1) & ~1u;
      if (std::fread(given, 1, padded, file) != padded)
        return fail(std::ferror(file) ? LoadCheck::ShortRead : LoadCheck::BmpRunLengthCut);
      for (unsigned i = 0; i < unsigned(value); ++i, ++x) {
        const unsigned index = bits == 8 ? given[i] : (i & 1) ? given[i / 2] & 15 : given[i / 2] >> 4;
        if (x >= width32) continue;
        if (!set(row, x, index)) return fail(LoadCheck::BmpPaletteIndexMissing);
        ++walk.covered;
      }
    }
  }
}

int DecodeRunLength(KRgb& picture, const BmpFileHeader& fh, const BmpInfoHeader& ih,
                    const std::uint8_t* palette, std::uint32_t paletteCount, unsigned bits,
                    std::FILE* file) {
  if (file == nullptr) return picture.Refuse(LoadCheck::NoFile);
  if (picture.Height < 1 || picture.Width < 0 || ih.biHeight < 0 || !picture.Red ||
      !picture.Green || !picture.Blue)
    return picture.Refuse(LoadCheck::BmpDecoderArguments);
  const PaletteTables tables(palette, paletteCount);
  const std::int32_t height = picture.Height;
  const RunLengthWalk walk = WalkRunLength(
      fh, picture.Width, height, bits, file, [&](std::uint32_t row, std::uint32_t x, unsigned index) {
        if (index >= tables.count) return false;
        const std::size_t y = std::size_t(height) - 1 - row;
        picture.Red[y][x] = tables.red[index];
        picture.Green[y][x] = tables.green[index];
        picture.Blue[y][x] = tables.blue[index];
        return true;
      });
  return walk.check == LoadCheck::None ? 1 : picture.Refuse(walk.check);
}

}  // namespace

RunLengthMeasure MeasureRunLength(const BmpFileHeader& fh, std::int32_t width,
                                  std::int32_t height, unsigned bits, std::FILE* file) {
  const RunLengthWalk walk = WalkRunLength(fh, width, height, bits, file,
                                           [](std::uint32_t, std::uint32_t, unsigned) { return true; });
  return {walk.check, walk.covered, std::min<std::uint32_t>(walk.row + 1, std::uint32_t(height))};
}

int KRgb::ReadBmpRle4(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                      std::uint32_t paletteCount, const std::uint32_t[3], std::FILE* file) {
  return DecodeRunLength(*this, fh, ih, palette, paletteCount, 4, file);
}

int KRgb::ReadBmpRle8(const BmpFileHeader& fh, const BmpInfoHeader& ih, const std::uint8_t* palette,
                      std::uint32_t paletteCount, const std::uint32_t[3], std::FILE* file) {
  return DecodeRunLength(*this, fh, ih, palette, paletteCount, 8, file);
}
