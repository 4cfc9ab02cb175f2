// Checked size arithmetic. The readers' header checks (CheckBmpHeaders,
// CheckPnmHeader) compute every size they derive from a file's fields with
// these helpers, before anything is allocated, indexed or sought; the row
// decoders and sample loops then stay inside the sizes those checks passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

// a * b into *out; false (and *out untouched) when the product overflows.
template <typename T>
constexpr bool CheckedMul(T a, T b, T* out) {
  static_assert(std::is_unsigned_v<T>);
  if (a != 0 && b > std::numeric_limits<T>::max() / a) return false;
  *out = a * b;
  return true;
}

// a + b into *out; false (and *out untouched) when the sum overflows.
template <typename T>
constexpr bool CheckedAdd(T a, T b, T* out) {
  static_assert(std::is_unsigned_v<T>);
  if (b > std::numeric_limits<T>::max() - a) return false;
  *out = a + b;
  return true;
}

// Bytes one BMP pixel row occupies: the smallest multiple of 4 that is at
// least 4 and holds width * bitsPerPixel bits. Cannot overflow: width is below
// 2^32 and bitsPerPixel at most 32, so the bit count stays below 2^37.
constexpr std::uint64_t RowLength(std::uint32_t width, std::uint32_t bitsPerPixel) {
  const std::uint64_t bits = std::uint64_t{width} * bitsPerPixel;
  const std::uint64_t words = (bits + 31) / 32;
  return 4 * (words == 0 ? 1 : words);
}

// Largest number of pixels a picture may have: keys and indices are signed
// 32-bit, so a picture is refused beyond 2^31 - 1 pixels.
inline constexpr std::uint64_t kMaxPixels = std::numeric_limits<std::int32_t>::max();
