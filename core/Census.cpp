#include "core/Census.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "core/KRgb.h"
#include "core/SizeMath.h"

namespace {

// One pass of Shell sort with gap h is an insertion sort of each of the h
// chains keys[c], keys[c + h], keys[c + 2h], ... Elements i and i + 1 of the
// same row (the positions from a multiple of h to the next) belong to
// different chains whenever h is at least the lane count, so a run of
// consecutive elements can be inserted at once, one vector lane each. A lane
// carries its element down its chain as a compare-exchange step; once its
// element has found its place every further step of that lane rewrites
// values already in order, so the run stops when no lane moved. Each chain
// sees the same insertions in the same order as the one-element-at-a-time
// pass, and the array after every pass is the same.
using Lanes4 = std::int32_t __attribute__((vector_size(16)));
using Lanes8 = std::int32_t __attribute__((vector_size(32)));

template <typename Lanes>
[[gnu::always_inline]] inline bool AnyLane(const Lanes& mask) {
  std::array<std::uint64_t, sizeof(Lanes) / 8> words;
  std::memcpy(&words, &mask, sizeof words);
  std::uint64_t any = 0;
  for (std::uint64_t word : words) any |= word;
  return any != 0;
}

template <typename Lanes>
[[gnu::always_inline]] inline void InsertRun(std::int32_t* keys, std::int64_t i, std::int64_t h) {
  Lanes carried;
  std::memcpy(&carried, keys + i, sizeof carried);
  std::int64_t j = i;
  while (j >= h) {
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
}

// Insertion of one element into its chain: the textbook inner loop, moving
// larger elements up by h instead of swapping pair by pair.
inline void InsertOne(std::int32_t* keys, std::int64_t i, std::int64_t h) {
  const std::int32_t key = keys[i];
  std::int64_t j = i;
  while (j >= h && key < keys[j - h]) {
    keys[j] = keys[j - h];
    j -= h;
  }
  keys[j] = key;
}

// A pass with a gap below the lane count, where consecutive elements may share
// a chain and are inserted one at a time. A run of consecutive elements none
// of which is less than the element h before it is passed over whole: no
// insertion in it would move anything. The last passes, over an array that is
// nearly sorted by then, consist mostly of such runs.
template <typename Lanes>
[[gnu::always_inline]] inline void NarrowPass(std::int32_t* keys, std::int64_t n, std::int64_t h) {
  constexpr int kLanes = sizeof(Lanes) / sizeof(std::int32_t);
  std::int64_t i = h;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes current;
    Lanes before;
    std::memcpy(&current, keys + i, sizeof current);
    std::memcpy(&before, keys + i - h, sizeof before);
    if (!AnyLane<Lanes>(current < before)) continue;
    for (int lane = 0; lane < kLanes; ++lane) InsertOne(keys, i + lane, h);
  }
  for (; i < n; ++i) InsertOne(keys, i, h);
}

template <typename Lanes>
[[gnu::always_inline]] inline void ShellSortWithLanes(std::int32_t* keys, std::int32_t n) {
  constexpr int kLanes = sizeof(Lanes) / sizeof(std::int32_t);
  const ShellGaps gaps = ShellSortGaps(n);
  for (int pass = 0; pass < gaps.Count; ++pass) {
    const std::int64_t h = gaps.Gap[pass];
    if (h < kLanes) {
      NarrowPass<Lanes>(keys, n, h);
      continue;
    }
    for (std::int64_t rowStart = h; rowStart < n; rowStart += h) {
      const std::int64_t rowEnd = std::min<std::int64_t>(rowStart + h, n);
      std::int64_t i = rowStart;
      for (; i + kLanes <= rowEnd; i += kLanes) InsertRun<Lanes>(keys, i, h);
      for (; i < rowEnd; ++i) InsertOne(keys, i, h);
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void ShellSortAvx2(std::int32_t* keys, std::int32_t n) {
  ShellSortWithLanes<Lanes8>(keys, n);
}
#endif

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

void ShellSortPortable(std::int32_t* keys, std::int32_t n) { ShellSortWithLanes<Lanes4>(keys, n); }

void ShellSort(std::int32_t* keys, std::int32_t n) {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) {
    ShellSortAvx2(keys, n);
    return;
  }
#endif
  ShellSortPortable(keys, n);
}

void FillColorKeys(const KRgb& picture, std::int32_t* keys) {
  const std::int32_t width = picture.Width;
  for (std::int32_t y = 0; y < picture.Height; ++y) {
    const std::uint8_t* red = picture.Red[y];
    const std::uint8_t* green = picture.Green[y];
    const std::uint8_t* blue = picture.Blue[y];
    std::int32_t* row = keys + std::size_t(y) * std::size_t(width);
    for (std::int32_t x = 0; x < width; ++x) row[x] = ColorKey(red[x], green[x], blue[x]);
  }
}

std::int32_t CountColors(const KRgb& picture) {
  if (picture.Width <= 0 || picture.Height <= 0) return 1;
  const std::uint64_t pixels = std::uint64_t(picture.Width) * std::uint64_t(picture.Height);
  if (pixels > kMaxPixels) throw std::bad_alloc();
  const auto n = static_cast<std::int32_t>(pixels);

  auto keys = std::make_unique_for_overwrite<std::int32_t[]>(std::size_t(n));
  FillColorKeys(picture, keys.get());
  ShellSort(keys.get(), n);

  std::int32_t count = 1;
  for (std::int32_t k = 0; k + 1 < n; ++k) count += keys[k] != keys[k + 1];
  return count;
}
