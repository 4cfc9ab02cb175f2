// Writes the pictures that bench/compare measures, into the folder given:
// 4000 x 3000 24-bit BMPs with 2, 12, 200 and about three million scattered
// colours, a 4000 x 3000 32-bit BMP with many colours, three 4000 x 3000
// 24-bit plasma clouds (12 and 200 colours in bands, and a blurred one with
// very many), and screens/ with 200 screenshot-sized 24-bit BMPs of 50 to 250
// colours.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/Pictures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_pictures FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder / "screens");
  struct Picture {
    const char* name;
    int bitCount;
    std::uint32_t colors;
  };
  const Picture pictures[] = {{"24bit-2colours.bmp", 24, 2},
                              {"24bit-12colours.bmp", 24, 12},
                              {"24bit-200colours.bmp", 24, 200},
                              {"24bit-3Mcolours.bmp", 24, 3000000},
                              {"32bit-manycolours.bmp", 32, 8000000}};
  bool ok = true;
  for (const Picture& p : pictures)
    ok &= WriteDirectBmp((folder / p.name).string(), 4000, 3000, p.bitCount, ScatteredColors(p.colors));
  const Picture plasmas[] = {{"plasma-12colours.bmp", 24, 12},
                             {"plasma-200colours.bmp", 24, 200},
                             {"plasma-blurred.bmp", 24, 0}};
  for (const Picture& p : plasmas)
    ok &= WriteDirectBmp((folder / p.name).string(), 4000, 3000, p.bitCount, PlasmaColors(4000, 3000, p.colors, 1));
  for (std::uint32_t i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "screen%03u.bmp", i);
    ok &= WriteDirectBmp((folder / "screens" / name).string(), 1920, 1080, 24,
                         ScreenshotColors(50 + i, i));
  }
  return ok ? 0 : 1;
}
