#include "core/Census.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "core/SortThreads.h"

namespace {

// One pass of Shell sort with gap h is an insertion sort of each of the h
// chains keys[c], keys[c + h], keys[c + 2h], ... Its result is every chain in
// ascending order, however the chains get there, which is what lets a pass be
// split between threads without changing the array after it.
//
// Elements i and i + 1 of the same row (the positions from a multiple of h to
// the next) belong to different chains whenever h is at least the lane count,
// so a run of consecutive elements can be inserted at once, one vector lane
// each. A lane carries its element down its chain as a compare-exchange step;
// once its element has found its place every further step of that lane
// rewrites values already in order, so the run stops when no lane moved. Each
// chain sees the same insertions in the same order as the
// one-element-at-a-time pass.
//
// Every insertion below stops at `low`, a multiple of h: the part of the array
// from low on is sorted as if it were an array of its own.
using Lanes4 = std::int32_t __attribute__((vector_size(16)));
using Lanes8 = std::int32_t __attribute__((vector_size(32)));

// Passes with a gap from here up split the chains between threads, each
// taking a band of columns through every row. Narrower passes, over an array
// that is nearly in order by then, split the rows into blocks instead and
// stitch the blocks together afterwards; bands of columns a few cache lines
// wide would have the threads writing to the same lines.
constexpr std::int64_t kColumnSplitGap = 1024;
constexpr std::int64_t kMinColumnsPerPiece = 256;
constexpr std::int64_t kMinKeysPerBlock = std::int64_t{1} << 15;
constexpr std::int64_t kMinRowsPerBlock = 64;
constexpr int kMaxParts = 64;
// Below this many keys the whole sort takes about as long as waking a thread.
constexpr std::int32_t kMinKeysToSplit = std::int32_t{1} << 17;

template <typename Lanes>
[[gnu::always_inline]] inline bool AnyLane(const Lanes& mask) {
  std::array<std::uint64_t, sizeof(Lanes) / 8> words;
  std::memcpy(&words, &mask, sizeof words);
  std::uint64_t any = 0;
  for (std::uint64_t word : words) any |= word;
  return any != 0;
}

// Inserts the run starting at i, all of whose elements lie in one row, one
// lane each. Returns whether any element moved.
template <typename Lanes>
[[gnu::always_inline]] inline bool InsertRun(std::int32_t* keys, std::int64_t i, std::int64_t h,
                                             std::int64_t low) {
  Lanes carried;
  std::memcpy(&carried, keys + i, sizeof carried);
  std::int64_t j = i;
  while (j - h >= low) {
    Lanes above;
    std::memcpy(&above, keys + j - h, sizeof above);
    const Lanes less = carried < above;  // all ones where the element moves down
    if (!AnyLane(less)) break;
    const Lanes larger = (less & above) | (~less & carried);
    carried = (less & carried) | (~less & above);
    std::memcpy(keys + j, &larger, sizeof larger);
    j -= h;
  }
  std::memcpy(keys + j, &carried, sizeof carried);
  return j != i;
}

// Insertion of one element into its chain: the textbook inner loop, moving
// larger elements up by h instead of swapping pair by pair.
[[gnu::always_inline]] inline bool InsertOne(std::int32_t* keys, std::int64_t i, std::int64_t h,
                                             std::int64_t low) {
  const std::int32_t key = keys[i];
  std::int64_t j = i;
  while (j - h >= low && key < keys[j - h]) {
    keys[j] = keys[j - h];
    j -= h;
  }
  keys[j] = key;
  return j != i;
}

// Inserts keys[from] to keys[to - 1], which lie in one row, in that order.
// Returns whether any element moved.
template <typename Lanes>
[[gnu::always_inline]] inline bool InsertRowPart(std::int32_t* keys, std::int64_t from, std::int64_t to,
                                                 std::int64_t h, std::int64_t low) {
  constexpr int kLanes = sizeof(Lanes) / sizeof(std::int32_t);
  bool moved = false;
  std::int64_t i = from;
  if (h >= kLanes)
    for (; i + kLanes <= to; i += kLanes) moved |= InsertRun<Lanes>(keys, i, h, low);
  for (; i < to; ++i) moved |= InsertOne(keys, i, h, low);
  return moved;
}

// The chains first to last - 1 of a pass over n keys: the band of those
// columns in every row. h is at least the lane count.
template <typename Lanes>
[[gnu::always_inline]] inline void SortColumns(std::int32_t* keys, std::int64_t n, std::int64_t h,
                                               std::int64_t first, std::int64_t last) {
  for (std::int64_t rowStart = h; rowStart + first < n; rowStart += h)
    InsertRowPart<Lanes>(keys, rowStart + first, std::min(rowStart + last, n), h, 0);
}

// The pass over keys[begin] to keys[end - 1] alone; begin is a multiple of h.
// With a gap below the lane count consecutive elements may share a chain and
// are inserted one at a time. A run of consecutive elements none of which is
// less than the element h before it is passed over whole: no insertion in it
// would move anything. The last passes, over an array that is nearly sorted
// by then, consist mostly of such runs.
template <typename Lanes>
[[gnu::always_inline]] inline void SortRows(std::int32_t* keys, std::int64_t begin, std::int64_t end,
                                            std::int64_t h) {
  constexpr int kLanes = sizeof(Lanes) / sizeof(std::int32_t);
  if (h >= kLanes) {
    for (std::int64_t rowStart = begin + h; rowStart < end; rowStart += h)
      InsertRowPart<Lanes>(keys, rowStart, std::min(rowStart + h, end), h, begin);
    return;
  }
  std::int64_t i = begin + h;
  for (; i + kLanes <= end; i += kLanes) {
    Lanes current;
    Lanes before;
    std::memcpy(&current, keys + i, sizeof current);
    std::memcpy(&before, keys + i - h, sizeof before);
    if (!AnyLane<Lanes>(current < before)) continue;
    for (int lane = 0; lane < kLanes; ++lane) InsertOne(keys, i + lane, h, begin);
  }
  for (; i < end; ++i) InsertOne(keys, i, h, begin);
}

// Joins blocks that SortRows sorted each on its own: blocks[0] to
// blocks[count - 1] are the starts of all blocks but the first, ascending
// multiples of h. The pass simply goes on at the start of the second block
// over the whole array. Within one block each chain is already in order, so
// once a row passes without any element moving, every later element of that
// block stays where it is too, and the pass skips to the next block.
template <typename Lanes>
[[gnu::always_inline]] inline void StitchBlocks(std::int32_t* keys, std::int64_t n, std::int64_t h,
                                                const std::int64_t* blocks, int count) {
  int next = 0;
  std::int64_t rowStart = blocks[0];
  while (rowStart < n) {
    const std::int64_t rowEnd = std::min(rowStart + h, n);
    const bool moved = InsertRowPart<Lanes>(keys, rowStart, rowEnd, h, 0);
    rowStart = rowEnd;
    while (next < count && blocks[next] < rowStart) ++next;
    if (!moved) {
      if (next == count) return;
      rowStart = blocks[next];
    }
  }
}

// The three kernels for one vector width, compiled for the instruction set
// that width needs.
struct PassKernels {
  void (*columns)(std::int32_t* keys, std::int64_t n, std::int64_t h, std::int64_t first, std::int64_t last);
  void (*rows)(std::int32_t* keys, std::int64_t begin, std::int64_t end, std::int64_t h);
  void (*stitch)(std::int32_t* keys, std::int64_t n, std::int64_t h, const std::int64_t* blocks, int count);
};

void SortColumns4(std::int32_t* keys, std::int64_t n, std::int64_t h, std::int64_t first, std::int64_t last) {
  SortColumns<Lanes4>(keys, n, h, first, last);
}
void SortRows4(std::int32_t* keys, std::int64_t begin, std::int64_t end, std::int64_t h) {
  SortRows<Lanes4>(keys, begin, end, h);
}
void StitchBlocks4(std::int32_t* keys, std::int64_t n, std::int64_t h, const std::int64_t* blocks, int count) {
  StitchBlocks<Lanes4>(keys, n, h, blocks, count);
}
constexpr PassKernels kPortableKernels{&SortColumns4, &SortRows4, &StitchBlocks4};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void SortColumns8(std::int32_t* keys, std::int64_t n, std::int64_t h,
                                                  std::int64_t first, std::int64_t last) {
  SortColumns<Lanes8>(keys, n, h, first, last);
}
__attribute__((target("avx2"))) void SortRows8(std::int32_t* keys, std::int64_t begin, std::int64_t end,
                                               std::int64_t h) {
  SortRows<Lanes8>(keys, begin, end, h);
}
__attribute__((target("avx2"))) void StitchBlocks8(std::int32_t* keys, std::int64_t n, std::int64_t h,
                                                   const std::int64_t* blocks, int count) {
  StitchBlocks<Lanes8>(keys, n, h, blocks, count);
}
constexpr PassKernels kAvx2Kernels{&SortColumns8, &SortRows8, &StitchBlocks8};
#endif

const PassKernels& BestKernels() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return kAvx2Kernels;
#endif
  return kPortableKernels;
}

void RunPass(const PassKernels& kernels, std::int32_t* keys, std::int64_t n, std::int64_t h, int parts) {
  // A pass is cut finer than the threads that share it, so that when one of
  // them is held up (by another program, or a helper that wakes late) the
  // others take over its remaining pieces instead of waiting for it.
  const std::int64_t pieces = parts <= 1 ? 1 : std::int64_t(std::min(parts, kMaxParts)) * kPiecesPerProcessor;
  if (h >= kColumnSplitGap) {
    const int bands = int(std::clamp<std::int64_t>(h / kMinColumnsPerPiece, 1, pieces));
    RunPieces(bands, [&](int k) { kernels.columns(keys, n, h, h * k / bands, h * (k + 1) / bands); });
    return;
  }
  const std::int64_t rows = (n + h - 1) / h;
  const int blocks = int(std::min(pieces, n / std::max(kMinKeysPerBlock, kMinRowsPerBlock * h)));
  if (blocks <= 1) {
    kernels.rows(keys, 0, n, h);
    return;
  }
  std::array<std::int64_t, kMaxParts * kPiecesPerProcessor + 1> starts;
  for (int k = 0; k <= blocks; ++k) starts[std::size_t(k)] = std::min(n, rows * k / blocks * h);
  RunPieces(blocks, [&](int k) { kernels.rows(keys, starts[std::size_t(k)], starts[std::size_t(k) + 1], h); });
  kernels.stitch(keys, n, h, starts.data() + 1, blocks - 1);
}

void SortWith(const PassKernels& kernels, std::int32_t* keys, std::int32_t n, int parts) {
  const ShellGaps gaps = ShellSortGaps(n);
  for (int pass = 0; pass < gaps.Count; ++pass) RunPass(kernels, keys, n, gaps.Gap[pass], parts);
}

}  // namespace

ShellGaps ShellSortGaps(std::int32_t n) {
  // The gaps are found smallest first and handed out in reverse. Each new gap
  // 3h + 1 comes from an h below n / 3, so it stays below n.
  std::array<std::int32_t, 20> ascending{};
  int count = 0;
  std::int32_t h = 1;
  ascending[count++] = h;
  while (h < n / 3) {
    h = 3 * h + 1;
    ascending[count++] = h;
  }
  ShellGaps gaps{};
  gaps.Count = count;
  for (int k = 0; k < count; ++k) gaps.Gap[k] = ascending[count - 1 - k];
  return gaps;
}

void ShellSortPass(std::int32_t* keys, std::int32_t n, std::int32_t h, int parts) {
  if (n <= 1 || h < 1) return;
  RunPass(BestKernels(), keys, n, h, parts);
}

void ShellSortPortable(std::int32_t* keys, std::int32_t n) {
  if (n > 1) SortWith(kPortableKernels, keys, n, 1);
}

void ShellSort(std::int32_t* keys, std::int32_t n) {
  if (n <= 1) return;
  SortWith(BestKernels(), keys, n, n >= kMinKeysToSplit ? SortProcessors() : 1);
}

std::unique_ptr<std::int32_t[]> NewKeyArray(std::int32_t n) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t kPage = 4096;
  auto keys = std::make_unique_for_overwrite<std::int32_t[]>(std::size_t(std::max(n, 0)));
  // Only a hint, given for the whole pages inside the array: where huge pages
  // are not to be had, it keeps small ones. The array is not aligned to them,
  // which would leave up to a huge page of slack in front of it.
  const auto begin = reinterpret_cast<std::uintptr_t>(keys.get());
  const std::uintptr_t end = begin + std::uintptr_t(std::max(n, 0)) * sizeof(std::int32_t);
  const std::uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = end & ~(kPage - 1);
  if (last > first && last - first >= 2 * kHugePage)
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  return keys;
}

void FillColorKeys(const KRgb& picture, std::int32_t* keys) {
  const std::int32_t width = picture.Width;
  const std::int32_t height = picture.Height;
  const auto fillRows = [&picture, keys, width](std::int32_t first, std::int32_t last) {
    for (std::int32_t y = first; y < last; ++y) {
      const std::uint8_t* red = picture.Red[y];
      const std::uint8_t* green = picture.Green[y];
      const std::uint8_t* blue = picture.Blue[y];
      std::int32_t* row = keys + std::size_t(y) * std::size_t(width);
      std::int32_t x = 0;
      for (; x + kKeysAtOnce <= width; x += kKeysAtOnce) ColorKeys16(red + x, green + x, blue + x, row + x);
      for (; x < width; ++x) row[x] = ColorKey(red[x], green[x], blue[x]);
    }
  };
  // Rows are independent; a large picture's are shared out in blocks, which
  // also spreads the first touch of a fresh key array's pages.
  RunRowBlocks(width, height, kMinKeysToSplit, fillRows);
}

std::int32_t CountColors(const KRgb& picture) {
  CensusPalette& kept = picture.Census;
  kept.Count = 0;
  if (picture.Width <= 0 || picture.Height <= 0) return 1;
  const std::uint64_t pixels = std::uint64_t(picture.Width) * std::uint64_t(picture.Height);
  if (pixels > kMaxPixels) throw std::bad_alloc();
  const auto n = static_cast<std::int32_t>(pixels);

  const auto keys = NewKeyArray(n);
  FillColorKeys(picture, keys.get());
  ShellSort(keys.get(), n);

  // The neighbours are compared a stretch at a time, which the compiler turns
  // into vector compares. Only a stretch with a new colour in it is walked
  // again, to note the keys, and only while they still fit a palette.
  constexpr std::int32_t kStretch = 4096;
  std::int32_t count = 1;
  kept.Keys[0] = keys[0];
  for (std::int32_t start = 0; start < n - 1; start += kStretch) {
    const std::int32_t end = start + std::min(kStretch, n - 1 - start);
    std::int32_t changes = 0;
    for (std::int32_t k = start; k < end; ++k) changes += keys[k] != keys[k + 1];
    if (changes != 0 && count + changes <= kCensusPaletteSize) {
      for (std::int32_t k = start; k < end; ++k)
        if (keys[k] != keys[k + 1]) kept.Keys[std::size_t(count++)] = keys[k + 1];
    } else {
      count += changes;
    }
  }
  if (count <= kCensusPaletteSize) kept.Count = count;
  return count;
}
