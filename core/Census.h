// The colour census: how many distinct colours the pixels of a picture use.
//
// A colour key is red * 65536 + green * 256 + blue, so ascending keys order
// colours by red, then green, then blue. The census sorts one key per pixel
// and counts the places where sorted neighbours differ; it uses no table
// indexed by colour and no hashing.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

class KRgb;

inline std::int32_t ColorKey(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return (std::int32_t{red} << 16) | (std::int32_t{green} << 8) | std::int32_t{blue};
}

// Sixteen neighbouring pixels' keys at once, from sixteen bytes of each
// plane. In memory a key is the bytes blue, green, red, 0 (on a
// little-endian machine), so the keys are the three planes' bytes and zeros
// interleaved: two rounds of unpacking, eight instructions for sixteen keys.
// (GCC's shuffle takes its orders as values; other compilers get the plain
// loop, which they vectorise as they can.)
inline constexpr int kKeysAtOnce = 16;
inline void ColorKeys16(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                        std::int32_t* keys) {
#if defined(__GNUC__) && !defined(__clang__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  using Bytes = std::uint8_t __attribute__((vector_size(16)));
  using Pairs = std::uint16_t __attribute__((vector_size(16)));
  Bytes r;
  Bytes g;
  Bytes b;
  std::memcpy(&r, red, sizeof r);
  std::memcpy(&g, green, sizeof g);
  std::memcpy(&b, blue, sizeof b);
  const Bytes zero{};
  constexpr Bytes kLowBytes{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23};
  constexpr Bytes kHighBytes{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31};
  constexpr Pairs kLowPairs{0, 8, 1, 9, 2, 10, 3, 11};
  constexpr Pairs kHighPairs{4, 12, 5, 13, 6, 14, 7, 15};
  const auto blueGreen = [&](const Bytes& order) { return Pairs(__builtin_shuffle(b, g, order)); };
  const auto redZero = [&](const Bytes& order) { return Pairs(__builtin_shuffle(r, zero, order)); };
  const Pairs quads[4] = {
      __builtin_shuffle(blueGreen(kLowBytes), redZero(kLowBytes), kLowPairs),
      __builtin_shuffle(blueGreen(kLowBytes), redZero(kLowBytes), kHighPairs),
      __builtin_shuffle(blueGreen(kHighBytes), redZero(kHighBytes), kLowPairs),
      __builtin_shuffle(blueGreen(kHighBytes), redZero(kHighBytes), kHighPairs),
  };
  std::memcpy(keys, quads, sizeof quads);
#else
  for (int i = 0; i < kKeysAtOnce; ++i) keys[i] = ColorKey(red[i], green[i], blue[i]);
#endif
}

// The most colours a census keeps: those of the largest palette.
inline constexpr int kCensusPaletteSize = 256;

// The distinct colour keys the last census of a picture found, ascending,
// when there were no more than kCensusPaletteSize of them: exactly the
// palette a writer needs. Count 0 means nothing is kept. It describes the
// planes as they were counted; whoever uses it must make sure they have not
// changed since (see WriteBmpAt).
struct CensusPalette {
  int Count = 0;
  std::array<std::int32_t, kCensusPaletteSize> Keys{};
};

// The gaps ShellSort passes over n keys with, largest first: 1, 4, 13, 40,
// ... (each three times the last plus one) up to the first that is not below
// n / 3. Twenty gaps reach past n / 3 for every n up to 2^31 - 1.
struct ShellGaps {
  std::array<std::int32_t, 20> Gap;
  int Count;
};
ShellGaps ShellSortGaps(std::int32_t n);

// Sorts the first n keys ascending, in place, with the gaps of ShellSortGaps.
// Does nothing for n <= 1. Large arrays have each pass spread over the
// processors the process may use; the array after every pass is the same as
// on one thread. Safe to call from several threads at once.
void ShellSort(std::int32_t* keys, std::int32_t n);
// The same sort on the calling thread with 4-lane vectors only, which every
// target has; ShellSort uses them where the processor lacks AVX2.
void ShellSortPortable(std::int32_t* keys, std::int32_t n);
// One pass of ShellSort with gap h over the first n keys, which leaves each
// chain keys[c], keys[c + h], keys[c + 2h], ... in ascending order, dealt out
// in at most `parts` pieces to whichever sort threads are free (the caller
// takes the rest). The result does not depend on `parts`.
void ShellSortPass(std::int32_t* keys, std::int32_t n, std::int32_t h, int parts);

// A key array: n keys, not initialised. A large one asks the system for
// huge pages, which spares the first touch of each of its 4 KiB pages and the
// address translations of the sort's long strides. Throws std::bad_alloc
// when it cannot be had.
std::unique_ptr<std::int32_t[]> NewKeyArray(std::int32_t n);

// Fills keys[y * Width + x] with the key of pixel (x, y), row 0 first.
// keys must hold Width * Height entries.
void FillColorKeys(const KRgb& picture, std::int32_t* keys);

// The number of distinct colours, at least 1 (a picture without pixels has
// one). Holds one key array of 4 bytes per pixel for the length of the call;
// throws std::bad_alloc when it cannot be had or would exceed 2^31 - 1 keys.
// When it finds at most kCensusPaletteSize colours it keeps their keys with
// the picture (KRgb::Census), otherwise it empties what the picture kept.
std::int32_t CountColors(const KRgb& picture);
