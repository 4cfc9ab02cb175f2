#include "writers/BmpWriters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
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

// Writes the headers, `paletteCount` palette entries and the pixel rows to a
// replacement of `path` and puts it in place. writeRows(file) writes the
// rows, bottom row first. Everything that can throw or refuse is settled
// before the replacement is opened, so the file is only touched once the
// whole new contents can be written.
template <typename WriteRows>
ReplaceStatus ReplaceWithBmp(const KRgb& picture, const ReplaceRequest& request, int depth,
                             const PaletteBytes& palette, int paletteCount, WriteRows writeRows) {
  FileReplacement file;
  if (const ReplaceStatus status = file.Open(request); !status.ok()) return status;
  errno = 0;
  if (WriteBmpHeader(picture, file.Stream(), depth, paletteCount) != 1) {
    const int error = errno;
    return {ReplaceResult::Failed, error != 0 ? error : EIO};
  }
  if (const ReplaceStatus status = file.Write(palette.data(), 4 * std::size_t(paletteCount)); !status.ok())
    return status;
  if (const ReplaceStatus status = writeRows(file); !status.ok()) return status;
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

  // The entry of `key`, or -1 when the palette lacks it. The table is never
  // full, so a probe for a missing key ends at an empty slot.
  int Find(std::int32_t key) const {
    std::uint32_t slot = Slot(key);
    while (slots_[slot] != key) {
      if (slots_[slot] == kEmpty) return -1;
      slot = (slot + 1) & kMask;
    }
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

// A palette: at most 256 distinct keys, ascending.
struct PaletteKeys {
  std::array<std::int32_t, 256> keys{};
  int count = 0;
};

// The palette a census kept with the picture, if it can stand for this
// writer's: between 1 and `limit` keys, each a colour key, strictly
// ascending. Whether the planes still hold exactly these colours is only
// known once every pixel has been looked up (MapRows).
bool TakeCensus(const KRgb& picture, int limit, PaletteKeys& palette) {
  const CensusPalette& census = picture.Census;
  if (census.Count < 1 || census.Count > limit) return false;
  for (int i = 0; i < census.Count; ++i) {
    const std::int32_t key = census.Keys[std::size_t(i)];
    if (key < 0 || key > 0xFFFFFF || (i > 0 && key <= census.Keys[std::size_t(i) - 1])) return false;
  }
  std::copy_n(census.Keys.begin(), census.Count, palette.keys.begin());
  palette.count = census.Count;
  return true;
}

// The palette found by sorting every pixel's key, as a writer without a
// census does. False when there are more than `limit` colours. Holds one key
// array of 4 bytes per pixel, released before it returns.
bool SortPalette(const KRgb& picture, std::int32_t n, int limit, PaletteKeys& palette) {
  const auto keys = NewKeyArray(n);
  FillColorKeys(picture, keys.get());
  ShellSort(keys.get(), n);
  // A picture without pixels still gets one entry: black, key 0.
  palette.keys[0] = n > 0 ? keys[0] : 0;
  palette.count = 1;
  for (std::int32_t k = 1; k < n; ++k) {
    if (keys[k] == keys[k - 1]) continue;
    if (palette.count == limit) return false;
    palette.keys[std::size_t(palette.count++)] = keys[k];
  }
  return true;
}

// A byte of pixels all of palette index `index`.
template <int depth>
std::uint8_t RepeatedIndex(std::uint32_t index) {
  if constexpr (depth == 8) return std::uint8_t(index);
  if constexpr (depth == 4) return std::uint8_t(index * 0x11);
  return std::uint8_t(0 - index);  // 0 or 0xFF
}

// Fills `out`, the pixel rows as they stand in the file (bottom row first,
// `rowLength` bytes each), with every pixel's palette index, packed `depth`
// bits to the pixel, first pixel in the highest bits, the bytes after the
// last pixel 0. Returns whether the palette is exactly the picture's colours:
// every pixel's key found in it, and every entry used. When it is not, part
// of `out` is left unfilled.
template <int depth>
bool MapRows(const KRgb& picture, const PaletteKeys& palette, std::uint8_t* out, std::size_t rowLength) {
  const PaletteIndex lookup(palette.keys.data(), palette.count);
  const std::int32_t width = picture.Width;
  const std::int32_t height = picture.Height;
  const std::size_t pixelBytes = (std::size_t(width) * depth + 7) / 8;
  std::atomic<bool> missing{false};
  std::array<std::atomic<std::uint64_t>, 4> used{};
  RunRowBlocks(width, height, kMinPixelsToSplit, [&](std::int32_t first, std::int32_t last) {
    std::array<std::uint64_t, 4> seen{};
    for (std::int32_t y = first; y < last; ++y) {
      if (missing.load(std::memory_order_relaxed)) return;
      const std::uint8_t* red = picture.Red[y];
      const std::uint8_t* green = picture.Green[y];
      const std::uint8_t* blue = picture.Blue[y];
      std::uint8_t* row = out + std::size_t(height - 1 - y) * rowLength;
      // Neighbouring pixels often share a colour: look up only where it changes.
      std::int32_t previousKey = -1;
      std::uint32_t index = 0;
      std::uint32_t bits = 0;  // pixels not yet stored, the latest in the lowest bits
      int pending = 0;
      std::uint8_t* next = row;
      const auto put = [&](std::int32_t key) {
        if (key != previousKey) {
          const int found = lookup.Find(key);
          if (found < 0) return false;
          previousKey = key;
          index = std::uint32_t(found);
          seen[index / 64] |= std::uint64_t{1} << (index % 64);
        }
        if constexpr (depth == 8) {
          *next++ = std::uint8_t(index);
        } else {
          bits = (bits << depth) | index;
          pending += depth;
          if (pending == 8) {
            *next++ = std::uint8_t(bits);
            bits = 0;
            pending = 0;
          }
        }
        return true;
      };
      // Sixteen pixels fill whole bytes at every depth, so each group starts
      // on a byte; a group all of the colour before it is stored at once.
      std::int32_t x = 0;
      for (; x + kKeysAtOnce <= width; x += kKeysAtOnce) {
        std::array<std::int32_t, kKeysAtOnce> keys;
        ColorKeys16(red + x, green + x, blue + x, keys.data());
        std::int32_t differ = 0;
        for (const std::int32_t key : keys) differ |= key ^ previousKey;
        if (differ == 0) {
          constexpr int bytes = kKeysAtOnce * depth / 8;
          std::memset(next, RepeatedIndex<depth>(index), bytes);
          next += bytes;
          continue;
        }
        for (const std::int32_t key : keys)
          if (!put(key)) {
            missing.store(true, std::memory_order_relaxed);
            return;
          }
      }
      for (; x < width; ++x)
        if (!put(ColorKey(red[x], green[x], blue[x]))) {
          missing.store(true, std::memory_order_relaxed);
          return;
        }
      if (pending != 0) *next++ = std::uint8_t(bits << (8 - pending));
      std::memset(row + pixelBytes, 0, rowLength - pixelBytes);
    }
    for (std::size_t w = 0; w < seen.size(); ++w) used[w].fetch_or(seen[w], std::memory_order_relaxed);
  });
  if (missing.load()) return false;
  int usedCount = 0;
  for (const auto& word : used) usedCount += std::popcount(word.load());
  return usedCount == palette.count;
}

// One writer of depth 1, 4 or 8. The palette is the one the census kept with
// the picture when the pixels still have exactly its colours; otherwise the
// writer sorts every pixel's key to find them. The rows are then mapped to
// palette indices, packed as in the file, and written at once. At most one
// array of picture size is held at a time: the key array of the sort, or the
// packed rows, which take no more than 4 bytes per pixel.
template <int depth>
ReplaceStatus WritePaletteBmp(const KRgb& picture, const ReplaceRequest& request) {
  if (picture.Width < 0 || picture.Height < 0) return {ReplaceResult::Failed, EINVAL};
  const std::uint64_t pixels = std::uint64_t(picture.Width) * std::uint64_t(picture.Height);
  if (pixels > kMaxPixels) throw std::bad_alloc();
  const auto n = static_cast<std::int32_t>(pixels);
  const int limit = 1 << depth;

  const std::uint64_t rowLength = RowLength(std::uint32_t(picture.Width), std::uint32_t(depth));
  const std::uint64_t rowBytes = rowLength * std::uint64_t(picture.Height);
  std::unique_ptr<std::uint8_t[]> rows;
  // Without a census that stands, the sort settles the palette, and too many
  // colours are refused before too large a file is.
  PaletteKeys palette;
  bool mapped = false;
  if (TakeCensus(picture, limit, palette) &&
      BmpFileSize(picture.Width, picture.Height, depth, palette.count) <= kMaxBmpFileSize) {
    rows = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(rowBytes));
    mapped = MapRows<depth>(picture, palette, rows.get(), std::size_t(rowLength));
    if (!mapped) rows.reset();
  }
  if (!mapped) {
    if (!SortPalette(picture, n, limit, palette)) return {ReplaceResult::Failed, 0};
    if (BmpFileSize(picture.Width, picture.Height, depth, palette.count) > kMaxBmpFileSize)
      return {ReplaceResult::Failed, EFBIG};
    rows = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t(rowBytes));
    // The palette holds the colours of these very pixels: the mapping finds
    // every one.
    MapRows<depth>(picture, palette, rows.get(), std::size_t(rowLength));
  }

  PaletteBytes paletteBytes{};
  for (int i = 0; i < palette.count; ++i) {
    const std::int32_t key = palette.keys[std::size_t(i)];
    paletteBytes[4 * std::size_t(i)] = key & 0xFF;
    paletteBytes[4 * std::size_t(i) + 1] = (key >> 8) & 0xFF;
    paletteBytes[4 * std::size_t(i) + 2] = (key >> 16) & 0xFF;
  }
  return ReplaceWithBmp(picture, request, depth, paletteBytes, palette.count,
                        [&](FileReplacement& file) { return file.Write(rows.get(), std::size_t(rowBytes)); });
}

ReplaceStatus WriteTrueColorBmp(const KRgb& picture, const ReplaceRequest& request) {
  if (picture.Width < 0 || picture.Height < 0) return {ReplaceResult::Failed, EINVAL};
  if (BmpFileSize(picture.Width, picture.Height, 24, 0) > kMaxBmpFileSize) return {ReplaceResult::Failed, EFBIG};
  const std::int32_t width = picture.Width;
  const auto rowLength = std::size_t(RowLength(std::uint32_t(width), 24));
  // A picture without rows needs no buffer, however wide it claims to be.
  std::unique_ptr<std::uint8_t[]> row;
  if (picture.Height > 0) row = std::make_unique<std::uint8_t[]>(rowLength);
  return ReplaceWithBmp(picture, request, 24, PaletteBytes{}, 0, [&](FileReplacement& file) {
    for (std::int32_t r = picture.Height - 1; r >= 0; --r) {
      const std::uint8_t* red = picture.Red[r];
      const std::uint8_t* green = picture.Green[r];
      const std::uint8_t* blue = picture.Blue[r];
      std::uint8_t* out = row.get();
      for (std::int32_t j = 0; j < width; ++j) {
        out[3 * std::size_t(j)] = blue[j];
        out[3 * std::size_t(j) + 1] = green[j];
        out[3 * std::size_t(j) + 2] = red[j];
      }
      if (const ReplaceStatus status = file.Write(out, rowLength); !status.ok()) return status;
    }
    return ReplaceStatus{};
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
