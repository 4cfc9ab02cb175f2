#include "bench/Pictures.h"

#include <cstdio>
#include <fstream>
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

void Put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

}  // namespace

RgbAt ScatteredColors(std::uint32_t n) {
  return [n](int x, int y) {
    return SpreadColor(Mix(std::uint32_t(y) * 65599u + std::uint32_t(x)) % n);
  };
}

RgbAt ScreenshotColors(std::uint32_t n, std::uint32_t seed) {
  return [n, seed](int x, int y) {
    const std::uint32_t panel = Mix(seed + std::uint32_t(x / 240) * 31u + std::uint32_t(y / 180) * 131u);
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
  Put(out, 0, 16);
  for (int y = height - 1; y >= 0; --y) {
    const std::size_t start = out.size();
    for (int x = 0; x < width; ++x) {
      const std::uint32_t v = rgb(x, y);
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
    std::ofstream touch(path, std::ios::binary | std::ios::app);
  }
  switch (bitCount) {
    case 1: return WriteBmp1(picture, path.c_str()) == 1;
    case 4: return WriteBmp4(picture, path.c_str()) == 1;
    default: return WriteBmp8(picture, path.c_str()) == 1;
  }
}
