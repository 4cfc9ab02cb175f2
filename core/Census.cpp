#include "core/Census.h"

#include <memory>
#include <new>

#include "core/KRgb.h"
#include "core/SizeMath.h"

void ShellSort(std::int32_t* keys, std::int32_t n) {
  std::int32_t h = 1;
  while (h < n / 3) h = 3 * h + 1;
  for (; h > 0; h /= 3) {
    // Insertion sort over every h-th element. Holding the element being
    // placed and moving the larger ones up by h performs the same exchanges
    // as swapping pair by pair, with one store per step instead of two.
    for (std::int32_t i = h; i < n; ++i) {
      const std::int32_t key = keys[i];
      std::int32_t j = i;
      while (j >= h && key < keys[j - h]) {
        keys[j] = keys[j - h];
        j -= h;
      }
      keys[j] = key;
    }
  }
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
