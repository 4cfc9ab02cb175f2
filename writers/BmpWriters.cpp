#include "writers/BmpWriters.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/Census.h"
#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "core/SortThreads.h"
#include "writers/replace/SafeReplace.h"

namespace {

// Below this many pixels the rows are mapped on the calling thread: handing
// them out would cost more than it saves.
constexpr std::int64_t kMinPixelsToSplit = std::int64_t{1} << 17;

// Palette entries as they stand in the file: blue, green, red, 0.
using PaletteBytes = std::array<std::uint8_t, 4 * 256>;

// Writes the headers, `paletteCount` palette entries and the rows, bottom
// row first, to a replacement of `path` and puts it in place. fillRow(r, row)
// sets the pixel bytes of plane row r in a row that arrives all zero, so the
// filler after the last pixel stays 0. Everything that can throw or refuse is
// settled before the replacement is opened, so the file is only touched once
// the whole new contents can be written.
template <typename FillRow>
ReplaceStatus ReplaceWithBmp(const KRgb& picture, const ReplaceRequest& request, int depth,
                             const PaletteBytes& palette, int paletteCount, FillRow fillRow) {
  if (BmpFileSize(picture.Width, picture.Height, depth, paletteCount) > kMaxBmpFileSize)
    return {ReplaceResult::Failed, EFBIG};
  const auto rowLength = std::size_t(RowLength(std::uint32_t(picture.Width), std::uint32_t(depth)));
  // A picture without rows needs no buffer, however wide it claims to be.
  std::unique_ptr<std::uint8_t[]> row;
  if (picture.Height > 0) row = std::make_unique_for_overwrite<std::uint8_t[]>(rowLength);

  FileReplacement file;
  if (const ReplaceStatus status = file.Open(request); !status.ok()) return status;
  errno = 0;
  if (WriteBmpHeader(picture, file.Stream(), depth, paletteCount) != 1) {
    const int error = errno;
    return {ReplaceResult::Failed, error != 0 ? error : EIO};
  }
  if (const ReplaceStatus status = file.Write(palette.data(), 4 * std::size_t(paletteCount)); !status.ok())
    return status;
  for (std::int32_t r = picture.Height - 1; r >= 0; --r) {
    std::memset(row.get(), 0, rowLength);
    fillRow(r, row.get());
    if (const ReplaceStatus status = file.Write(row.get(), rowLength); !status.ok()) return status;
  }
  return file.Commit();
}

// Palette index of a colour key: an open-addressing table of twice the
// palette's size at least, probed from a multiplicative hash of the key. It
// finds the same entry a search of the ascending keys would, in about one
// probe instead of eight mispredicted comparisons.
class PaletteIndex {
 public:
  PaletteIndex(const std::int32_t* keys, int count) {
    slots_.fill(kEmpty);
    for (int i = 0; i < count; ++i) {
      std::uint32_t slot = Slot(keys[i]);
      while (slots_[slot] != kEmpty) slot = (slot + 1) & kMask;
      slots_[slot] = keys[i];
      indices_[slot] = std::uint8_t(i);
    }
  }

  // Only keys of the palette are looked up; every one of them is present.
  std::int32_t Find(std::int32_t key) const {
    std::uint32_t slot = Slot(key);
    while (slots_[slot] != key) slot = (slot + 1) & kMask;
    return indices_[slot];
  }

 private:
  static constexpr int kBits = 9;  // 512 slots for at most 256 keys
  static constexpr std::uint32_t kMask = (1u << kBits) - 1;
  static constexpr std::int32_t kEmpty = -1;  // no colour key is negative

  static std::uint32_t Slot(std::int32_t key) {
    return (std::uint32_t(key) * 0x9E3779B1u) >> (32 - kBits);
  }

  std::array<std::int32_t, 1 << kBits> slots_;
  std::array<std::uint8_t, 1 << kBits> indices_{};
};

// One writer of depth 1, 4 or 8. The key array holds every pixel's colour
// key, is sorted to find the distinct colours, and then holds every pixel's
// palette index; it is the only scratch array of picture size.
template <int depth>
ReplaceStatus WritePaletteBmp(const KRgb& picture, const ReplaceRequest& request) {
  if (picture.Width < 0 || picture.Height < 0) return {ReplaceResult::Failed, EINVAL};
  const std::uint64_t pixels = std::uint64_t(picture.Width) * std::uint64_t(picture.Height);
  if (pixels > kMaxPixels) throw std::bad_alloc();
  const auto n = static_cast<std::int32_t>(pixels);
  const int limit = 1 << depth;

  auto keys = std::make_unique_for_overwrite<std::int32_t[]>(std::size_t(n));
  FillColorKeys(picture, keys.get());
  ShellSort(keys.get(), n);

  // A picture without pixels still gets one entry: black, key 0.
  std::array<std::int32_t, 256> paletteKeys{};
  int count = 1;
  if (n > 0) paletteKeys[0] = keys[0];
  for (std::int32_t k = 1; k < n; ++k) {
    if (keys[k] == keys[k - 1]) continue;
    if (count == limit) return {ReplaceResult::Failed, 0};
    paletteKeys[count++] = keys[k];
  }

  // Every pixel's key is formed again from the planes and replaced by its
  // palette index, row by row, in the same array.
  // Rows are independent, and a large picture's are shared out over the
  // processors.
  const PaletteIndex lookup(paletteKeys.data(), count);
  const std::int32_t width = picture.Width;
  std::int32_t* const indexArray = keys.get();
  RunRowBlocks(width, picture.Height, kMinPixelsToSplit, [&](std::int32_t first, std::int32_t last) {
    for (std::int32_t y = first; y < last; ++y) {
      const std::uint8_t* red = picture.Red[y];
      const std::uint8_t* green = picture.Green[y];
      const std::uint8_t* blue = picture.Blue[y];
      std::int32_t* row = indexArray + std::size_t(y) * std::size_t(width);
      // Neighbouring pixels often share a colour: look up only where it changes.
      std::int32_t previousKey = -1;
      std::int32_t index = 0;
      for (std::int32_t x = 0; x < width; ++x) {
        const std::int32_t key = ColorKey(red[x], green[x], blue[x]);
        if (key != previousKey) {
          previousKey = key;
          index = lookup.Find(key);
        }
        row[x] = index;
      }
    }
  });

  PaletteBytes palette{};
  for (int i = 0; i < count; ++i) {
    palette[4 * i] = paletteKeys[i] & 0xFF;
    palette[4 * i + 1] = (paletteKeys[i] >> 8) & 0xFF;
    palette[4 * i + 2] = (paletteKeys[i] >> 16) & 0xFF;
  }

  const std::int32_t* indices = keys.get();
  return ReplaceWithBmp(picture, request, depth, palette, count, [&](std::int32_t r, std::uint8_t* row) {
    const std::int32_t* rowIndices = indices + std::size_t(r) * std::size_t(width);
    for (std::int32_t j = 0; j < width; ++j) {
      const auto index = std::uint8_t(rowIndices[j]);
      if constexpr (depth == 1)
        row[j / 8] |= std::uint8_t(index << (7 - j % 8));  // first pixel in bit 7
      else if constexpr (depth == 4)
        row[j / 2] |= std::uint8_t(j % 2 == 0 ? index << 4 : index);
      else
        row[j] = index;
    }
  });
}

ReplaceStatus WriteTrueColorBmp(const KRgb& picture, const ReplaceRequest& request) {
  if (picture.Width < 0 || picture.Height < 0) return {ReplaceResult::Failed, EINVAL};
  const std::int32_t width = picture.Width;
  return ReplaceWithBmp(picture, request, 24, PaletteBytes{}, 0, [&](std::int32_t r, std::uint8_t* row) {
    const std::uint8_t* red = picture.Red[r];
    const std::uint8_t* green = picture.Green[r];
    const std::uint8_t* blue = picture.Blue[r];
    for (std::int32_t j = 0; j < width; ++j) {
      row[3 * std::size_t(j)] = blue[j];
      row[3 * std::size_t(j) + 1] = green[j];
      row[3 * std::size_t(j) + 2] = red[j];
    }
  });
}

// The int interface: 1, or 0 with errno.
int ResultOf(const ReplaceStatus& status) {
  if (status.ok()) return 1;
  errno = status.result == ReplaceResult::Changed ? ESTALE : status.error;
  return 0;
}

}  // namespace

ReplaceStatus WriteBmpAt(const KRgb& picture, int depth, const ReplaceRequest& request) {
  switch (depth) {
    case 1: return WritePaletteBmp<1>(picture, request);
    case 4: return WritePaletteBmp<4>(picture, request);
    case 8: return WritePaletteBmp<8>(picture, request);
    case 24: return WriteTrueColorBmp(picture, request);
    default: return {ReplaceResult::Failed, EINVAL};
  }
}

int WriteBmp1(const KRgb& picture, const char* path) { return ResultOf(WriteBmpAt(picture, 1, {.path = path})); }
int WriteBmp4(const KRgb& picture, const char* path) { return ResultOf(WriteBmpAt(picture, 4, {.path = path})); }
int WriteBmp8(const KRgb& picture, const char* path) { return ResultOf(WriteBmpAt(picture, 8, {.path = path})); }
int WriteBmp24(const KRgb& picture, const char* path) { return ResultOf(WriteBmpAt(picture, 24, {.path = path})); }
