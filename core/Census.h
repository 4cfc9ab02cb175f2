// The colour census: how many distinct colours the pixels of a picture use.
//
// A colour key is red * 65536 + green * 256 + blue, so ascending keys order
// colours by red, then green, then blue. The census sorts one key per pixel
// and counts the places where sorted neighbours differ; it uses no table
// indexed by colour and no hashing.
#pragma once

#include <array>
#include <cstdint>

class KRgb;

inline std::int32_t ColorKey(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return (std::int32_t{red} << 16) | (std::int32_t{green} << 8) | std::int32_t{blue};
}

// The gaps ShellSort passes over n keys with, largest first: 1, 4, 13, 40,
// ... (each three times the last plus one) up to the first that is not below
// n / 3. Twenty gaps reach past n / 3 for every n up to 2^31 - 1.
struct ShellGaps {
  std::array<std::int32_t, 20> Gap;
  int Count;
};
ShellGaps ShellSortGaps(std::int32_t n);

// Sorts the first n keys ascending, in place, with the gaps 1, 4, 13, 40, ...
// (each three times the last plus one), starting at the first gap not below
// n / 3. Does nothing for n <= 1.
void ShellSort(std::int32_t* keys, std::int32_t n);
// The same sort with 4-lane vectors only, which every target has; ShellSort
// uses it where the processor lacks AVX2.
void ShellSortPortable(std::int32_t* keys, std::int32_t n);

// Fills keys[y * Width + x] with the key of pixel (x, y), row 0 first.
// keys must hold Width * Height entries.
void FillColorKeys(const KRgb& picture, std::int32_t* keys);

// The number of distinct colours, at least 1 (a picture without pixels has
// one). Holds one key array of 4 bytes per pixel for the length of the call;
// throws std::bad_alloc when it cannot be had or would exceed 2^31 - 1 keys.
std::int32_t CountColors(const KRgb& picture);
