/*
 * Builds test pictures as functions from a pixel position to a 24-bit colour, red in bits 16 to 23
 * and blue in bits 0 to 7. ScatteredColors and ScreenshotColors hash the position on each call,
 * while PlasmaColors computes a whole noise field once and keeps it in a buffer the returned
 * function reads. FillPicture and WriteDirectBmp call the function once per pixel.
 * WritePictureFile sends depths of 16 and up to WriteDirectBmp, and lower depths through
 * FillPicture and the project's palette writers.
 */
#include "bench/Pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "writers/BmpWriters.h"

namespace {

std::uint32_t Mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// An odd multiplier is a bijection on 24-bit values, so distinct indices give
// distinct colours.
std::uint32_t SpreadColor(std::uint32_t index) { return (index * 0x9E3779u) & 0xFFFFFFu; }

// Appends the low `bytes` bytes of value, least significant first, as BMP fields are stored:
// Put(out, 54, 4) adds 54, 0, 0, 0.
void Put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// Fractal value noise: octaves of random values on ever finer square grids,
// smoothly interpolated, each octave's weight its grid spacing, so that large
// shapes dominate and finer ones add detail, like a plasma.
std::vector<float> PlasmaField(int width, int height, std::uint32_t seed) {
  std::vector<float> field(std::size_t(width) * std::size_t(height), 0.0f);
  for (int spacing = 1024; spacing >= 4; spacing /= 2) {
    // Two more than width / spacing, so that gx + 1 stays inside the grid, since x / spacing never
    // exceeds width / spacing; rows get the same margin for `bottom`.
    const int columns = width / spacing + 2;
    const int rows = height / spacing + 2;
    std::vector<float> grid(std::size_t(columns) * std::size_t(rows));
    // Each grid value lies in [-0.5, 0.5]; the hash input mixes seed, spacing and index, so every
    // octave and seed gets its own grid.
    for (std::size_t k = 0; k < grid.size(); ++k)
      grid[k] = float(Mix(seed * 0x9E3779B9u + std::uint32_t(spacing) * 7919u + std::uint32_t(k)) & 0xFFFF) /
                    65535.0f - 0.5f;
    const float weight = float(spacing);
    for (int y = 0; y < height; ++y) {
      const int gy = y / spacing;
      float ty = float(y % spacing) / float(spacing);
      // Smoothstep on the fraction, so the blend has no kinks at grid lines: 0.5 stays 0.5, and
      // 0.25 becomes 0.15625.
      ty = ty * ty * (3 - 2 * ty);
      const float* top = grid.data() + std::size_t(gy) * std::size_t(columns);
      const float* bottom = top + columns;
      float* out = field.data() + std::size_t(y) * std::size_t(width);
      for (int x = 0; x < width; ++x) {
        const int gx = x / spacing;
        float tx = float(x % spacing) / float(spacing);
        tx = tx * tx * (3 - 2 * tx);
        const float upper = top[gx] + (top[gx + 1] - top[gx]) * tx;
        const float lower = bottom[gx] + (bottom[gx + 1] - bottom[gx]) * tx;
        out[x] += weight * (upper + (lower - upper) * ty);
      }
    }
  }
  return field;
}

// Scales a field to [0, 1].
void Normalise(std::vector<float>& field) {
  const auto [low, high] = std::minmax_element(field.begin(), field.end());
  const float offset = *low;
  // The floor on the range keeps a flat field from dividing by zero; every value of such a field
  // becomes 0.
  const float range = std::max(*high - *low, 1e-6f);
  for (float& v : field) v = (v - offset) / range;
}

}  // namespace

RgbAt PlasmaColors(int width, int height, std::uint32_t n, std::uint32_t seed) {
  auto rgb = std::make_shared<std::vector<std::uint32_t>>(std::size_t(width) * std::size_t(height));
  // With n of 0, three independent fields with seeds seed*3, seed*3+1 and seed*3+2 are each scaled
  // to 0..255 and put in their own byte, channel 0 in the low byte.
  if (n == 0) {
    for (int channel = 0; channel < 3; ++channel) {
      std::vector<float> field = PlasmaField(width, height, seed * 3 + std::uint32_t(channel));
      Normalise(field);
      for (std::size_t k = 0; k < field.size(); ++k)
        (*rgb)[k] |= std::uint32_t(std::lround(field[k] * 255.0f)) << (8 * channel);
    }
  } else {
    std::vector<float> field = PlasmaField(width, height, seed);
    Normalise(field);
    // With n = 12, a value of 0.5 gives index 6; the maximum 1.0 would give 12, so the index is
    // capped at n - 1.
    for (std::size_t k = 0; k < field.size(); ++k)
      (*rgb)[k] = SpreadColor(std::min(std::uint32_t(field[k] * float(n)), n - 1) + seed * 977u);
  }
  // The buffer is held by shared_ptr, so every copy of the returned function reads the one picture
  // computed above.
  return [rgb, width](int x, int y) { return (*rgb)[std::size_t(y) * std::size_t(width) + std::size_t(x)]; };
}

RgbAt ScatteredColors(std::uint32_t n) {
  return [n](int x, int y) {
    return SpreadColor(Mix(std::uint32_t(y) * 65599u + std::uint32_t(x)) % n);
  };
}

RgbAt ScreenshotColors(std::uint32_t n, std::uint32_t seed) {
  return [n, seed](int x, int y) {
    const std::uint32_t panel = Mix(seed + std::uint32_t(x / 240) * 31u + std::uint32_t(y / 180) * 131u);
    // Panel colours take indices 0 to n / 2 and text colours n / 2 to n - 1: with n = 50, 0..25
    // and 25..49.
    std::uint32_t index = panel % (n / 2 + 1);
    // Every eighteenth row band holds "text": fine detail in the other colours.
    if ((y / 9) % 2 == 1 && (x / 6) % 3 != 2) index = n / 2 + Mix(seed ^ std::uint32_t(x * 7 + y * 13)) % (n - n / 2);
    return SpreadColor(index + seed * 977u);
  };
}

void FillPicture(KRgb& picture, int width, int height, int bitCount, const RgbAt& rgb) {
  picture.Width = width;
  picture.Height = height;
  picture.BitCount = bitCount;
  picture.Red = KRgb::AllocPlane(width, height);
  picture.Green = KRgb::AllocPlane(width, height);
  picture.Blue = KRgb::AllocPlane(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = rgb(x, y);
      picture.Red[y][x] = std::uint8_t(v >> 16);
      picture.Green[y][x] = std::uint8_t(v >> 8);
      picture.Blue[y][x] = std::uint8_t(v);
    }
}

bool WriteDirectBmp(const std::string& path, int width, int height, int bitCount, const RgbAt& rgb) {
  const std::uint64_t rowLength = RowLength(std::uint32_t(width), std::uint32_t(bitCount));
  std::vector<std::uint8_t> out;
  out.reserve(54 + rowLength * std::uint64_t(height));
  Put(out, 0x4D42, 2);
  Put(out, std::uint32_t(54 + rowLength * std::uint64_t(height)), 4);
  Put(out, 0, 4);
  Put(out, 54, 4);
  Put(out, 40, 4);
  Put(out, std::uint32_t(width), 4);
  Put(out, std::uint32_t(height), 4);
  Put(out, 1, 2);
  Put(out, std::uint32_t(bitCount), 2);
  Put(out, 0, 4);
  Put(out, std::uint32_t(rowLength * std::uint64_t(height)), 4);
  // Zeroes the last 16 bytes of the info header: the two resolutions and the two palette counts.
  Put(out, 0, 16);
  for (int y = height - 1; y >= 0; --y) {
    const std::size_t start = out.size();
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = rgb(x, y);
      // At 16 bits each channel keeps its top five bits, packed red, green, blue from bit 10 down;
      // at 32 bits the fourth byte is 0.
      if (bitCount == 16)
        Put(out, ((v >> 19) & 31) << 10 | ((v >> 11) & 31) << 5 | ((v >> 3) & 31), 2);
      else
        Put(out, v & 0xFFFFFF, bitCount / 8);
    }
    out.resize(start + rowLength, 0);
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return bool(file);
}

bool WritePictureFile(const std::string& path, int width, int height, int bitCount, const RgbAt& rgb) {
  if (bitCount >= 16) return WriteDirectBmp(path, width, height, bitCount, rgb);
  KRgb picture;
  FillPicture(picture, width, height, bitCount, rgb);
  {
    // Append mode creates the file when it is missing without emptying one that exists, before the
    // palette writer is given the path.
    std::ofstream touch(path, std::ios::binary | std::ios::app);
  }
  switch (bitCount) {
    case 1: return WriteBmp1(picture, path.c_str()) == 1;
    case 4: return WriteBmp4(picture, path.c_str()) == 1;
    default: return WriteBmp8(picture, path.c_str()) == 1;
  }
}
