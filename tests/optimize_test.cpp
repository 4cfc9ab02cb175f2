// One file end to end: every row of the decision table from real files built
// in code, a dry run that writes nothing, a second run that changes nothing,
// the files that are not read or cannot be written, files that another
// program changes meanwhile, and the options.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/KRgb.h"
#include "optimize/Optimize.h"
#include "tests/support/TestFiles.h"
#include "writers/BmpWriters.h"
#include "writers/replace/SafeReplace.h"

namespace {

// A failing case prints as its name rather than as the bytes of its struct.
template <typename Case>
  requires requires(const Case& c) { c.name; }
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the same namespace as
// the case structs. The requires clause limits it to types that have a name member, so other
// parameter types keep the default byte printing.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Colour number i as 0xRRGGBB: distinct for every i below 2^24, since an odd
// multiplier permutes the residues modulo 2^24.
std::uint32_t Spread(int i) { return (std::uint32_t(i) * 0x9E3779B1u) & 0xFFFFFF; }

// Every picture built with HeightFor is this many pixels wide. Only TrueColorBmp and RunLengthBmp
// can take another width.
constexpr int kWidth = 16;
// Rounds up to whole rows. For 17 colours that is (17 + 15) / 16 = 2 rows, or 32 pixels, so
// colours 0 to 16 appear and then 0 to 14 appear again.
int HeightFor(int colors) { return (colors + kWidth - 1) / kWidth; }
// Pixel (x, y) shows colour number (y * width + x) mod colors, so every
// colour below `colors` occurs.
int ColorAt(int x, int y, int width, int colors) { return (y * width + x) % colors; }

// A palette BMP of `colors` used colours out of `entries` palette entries.
Bytes PaletteBmp(int bitCount, int colors, int entries) {
  // Builds a palette BMP whose palette can be longer than the set of colours the pixels use.
  BmpBuilder b;
  b.bitCount = std::uint16_t(bitCount);
  b.width = kWidth;
  b.height = HeightFor(colors);
  // The palette holds `entries` distinct colours, but only the first `colors` are referenced. The
  // counted colours therefore follow the pixels, not the palette length: PaletteBmp(8, 5, 256) is
  // expected to count 5.
  for (int i = 0; i < entries; ++i) b.palette.push_back(Spread(i));
  // At palette depths each pixel value is a palette index, so ColorAt gives the index directly.
  b.pixels = EncodeRows(bitCount, b.width, b.height,
                        [&](int x, int y) { return std::uint32_t(ColorAt(x, y, kWidth, colors)); });
  return b.Build();
}

// A 16-, 24- or 32-bit BMP of `colors` colours, `width` pixels wide.
Bytes TrueColorBmp(int bitCount, int colors, int width = kWidth) {
  // Builds a true-colour BMP at 16, 24 or 32 bits, with pixel values from ColorAt so that every
  // colour number below `colors` occurs.
  BmpBuilder b;
  b.bitCount = std::uint16_t(bitCount);
  b.width = width;
  // The same round-up as HeightFor, but for any width. With width 280 and 70000 colours it gives
  // 250 rows, which is exactly 70000 pixels.
  b.height = (colors + width - 1) / width;
  b.pixels = EncodeRows(bitCount, b.width, b.height, [&](int x, int y) {
    const int i = ColorAt(x, y, width, colors);
    // At 16 bits the five-bit channels of i itself, distinct below 2^15.
    return bitCount == 16 ? std::uint32_t(i) : Spread(i);
  });
  return b.Build();
}

// The header carries a comment line, which PNM allows between header fields. Each sample is the
// level number itself, from 0 to levels - 1.
Bytes Graymap(int levels) {
  const int height = HeightFor(levels);
  Bytes samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < kWidth; ++x) samples.push_back(std::uint8_t(ColorAt(x, y, kWidth, levels)));
  return BuildPnm("P5\n# grey\n" + std::to_string(kWidth) + " " + std::to_string(height) + "\n255\n",
                  samples);
}

// Three bytes a pixel, red first, taken from the same spread colours as the BMP builders.
Bytes Pixmap(int colors) {
  const int height = HeightFor(colors);
  Bytes samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t rgb = Spread(ColorAt(x, y, kWidth, colors));
      samples.insert(samples.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)});
    }
  return BuildPnm("P6\n" + std::to_string(kWidth) + " " + std::to_string(height) + "\n255\n", samples);
}

// ------------------------------------------------------------ decision table

struct DecisionCase {
  // The name is also used as the test's name suffix, so each name must be unique within a suite.
  const char* name;
  Bytes file;
  // The depth the outcome should report for the source. A P5 graymap reports 8 and a P6 pixmap
  // reports 24.
  int sourceDepth;
  int colors;    // 0: not counted
  int newDepth;  // 0: left untouched
  // Why the file is left as it is. Rewritten rows expect None.
  UntouchedReason reason;
};

// This fixture has no state. Each case brings its own file bytes and expected decision.
class DecisionTest : public testing::TestWithParam<DecisionCase> {};

// One cycle for each row. A dry run must leave the bytes alone but report the same decision as the
// real run. The real run must keep every pixel. A second run must then find nothing left to do.
TEST_P(DecisionTest, DryRunThenRewriteThenNothing) {
  const DecisionCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("picture");
  WriteFile(path, c.file);
  KRgb original;
  // The source is decoded before any run, so the rewritten pixels are compared with the picture as
  // first written.
  ASSERT_EQ(original.Load(path.c_str()), 1);

  // A dry run still counts colours and sizes the encoding, so every field except the write itself
  // is checked here.
  const OptimizeOutcome dry = OptimizeFile(path.c_str(), {.dryRun = true});
  EXPECT_EQ(ReadFile(path), c.file);
  EXPECT_EQ(dry.sourceDepth, c.sourceDepth);
  EXPECT_EQ(dry.colors, c.colors);
  EXPECT_EQ(dry.newDepth, c.newDepth);
  EXPECT_EQ(dry.untouchedReason, c.reason);
  // oldSize is the byte length of the file as found.
  EXPECT_EQ(dry.oldSize, c.file.size());

  const OptimizeOutcome real = OptimizeFile(path.c_str());
  EXPECT_EQ(real.result, dry.result);
  EXPECT_EQ(real.colors, dry.colors);
  EXPECT_EQ(real.newDepth, dry.newDepth);
  EXPECT_EQ(real.untouchedReason, dry.untouchedReason);
  // The dry run's newSize must match the real write, which means the dry run encodes the new file
  // in full rather than estimating it.
  EXPECT_EQ(real.newSize, dry.newSize);
  EXPECT_EQ(real.systemError, 0);
  const Bytes after = ReadFile(path);
  // newDepth 0 marks rows the table leaves alone. In those rows even the real run must leave the
  // bytes identical.
  if (c.newDepth == 0) {
    EXPECT_EQ(real.result, OptimizeResult::Untouched);
    EXPECT_EQ(after, c.file);
    return;
  }
  ASSERT_EQ(real.result, OptimizeResult::Rewritten);
  // The reported newSize must match the file actually on disk.
  EXPECT_EQ(after.size(), real.newSize);
  KRgb rewritten;
  ASSERT_EQ(rewritten.Load(path.c_str()), 1);
  EXPECT_EQ(rewritten.BitCount, c.newDepth);
  ASSERT_EQ(rewritten.Width, original.Width);
  ASSERT_EQ(rewritten.Height, original.Height);
  // ASSERT stops at the first pixel that differs and prints its coordinates, so one bad row does
  // not flood the output.
  for (int y = 0; y < original.Height; ++y)
    for (int x = 0; x < original.Width; ++x)
      ASSERT_EQ(PixelAt(rewritten, x, y), PixelAt(original, x, y)) << x << "," << y;

  // The new depth is the smallest the colours allow, so a second run finds
  // nothing to do.
  const OptimizeOutcome second = OptimizeFile(path.c_str());
  EXPECT_EQ(second.result, OptimizeResult::Untouched);
  // The second run reads the file just written, so its source depth is the depth chosen the first
  // time.
  EXPECT_EQ(second.sourceDepth, c.newDepth);
  EXPECT_EQ(ReadFile(path), after);
}

// These short aliases keep each table row on one line.
constexpr auto kNone = UntouchedReason::None;
constexpr auto kSmallest = UntouchedReason::AlreadySmallest;
constexpr auto kTooMany = UntouchedReason::TooManyColors;
constexpr auto kNoPixels = UntouchedReason::NoPixels;

// Both palette entries hold the same colour, so alternating indices 0 and 1 show one colour. The
// row still expects no count and reason OneBit, so a 1-bit source is set aside before its colours
// are counted.
Bytes OneBitWithEqualEntries() {
  BmpBuilder b;
  b.bitCount = 1;
  b.width = 8;
  b.height = 2;
  b.palette = {0x123456, 0x123456};
  // x % 2 alternates the two indices along each 8-pixel row.
  b.pixels = EncodeRows(1, 8, 2, [](int x, int) { return std::uint32_t(x % 2); });
  return b.Build();
}

// A BMP without rows or columns is one that readers refuse: such a picture
// is left as it is.
Bytes EmptyPicture() {
  // The depth is left at the builder's default, which the matching table row expects to read as
  // 24. The 8 pixel bytes give the reader data even though there are no columns.
  BmpBuilder b;
  b.width = 0;
  b.height = 2;
  b.pixels = Bytes(8, 0);
  return b.Build();
}

// The rows map colour counts to depths. Up to 2 colours gives 1 bit, up to 16 gives 4, and up to
// 256 gives 8. Above 256 a 32-bit source drops to 24, while 16- and 24-bit sources are
// TooManyColors. A new depth not below the source, as with 5 colours at 4 bits or 17 at 8 bits, is
// AlreadySmallest.
INSTANTIATE_TEST_SUITE_P(
    Files, DecisionTest,
    testing::Values(
        DecisionCase{"OneBitNotCounted", OneBitWithEqualEntries(), 1, 0, 0, UntouchedReason::OneBit},
        DecisionCase{"FourBitTwoColors", PaletteBmp(4, 2, 16), 4, 2, 1, kNone},
        DecisionCase{"FourBitFiveColors", PaletteBmp(4, 5, 16), 4, 5, 0, kSmallest},
        DecisionCase{"EightBitTwoColors", PaletteBmp(8, 2, 256), 8, 2, 1, kNone},
        DecisionCase{"EightBitFiveOf256Entries", PaletteBmp(8, 5, 256), 8, 5, 4, kNone},
        DecisionCase{"EightBit16Colors", PaletteBmp(8, 16, 16), 8, 16, 4, kNone},
        DecisionCase{"EightBit17Colors", PaletteBmp(8, 17, 17), 8, 17, 0, kSmallest},
        DecisionCase{"EightBit200Colors", PaletteBmp(8, 200, 256), 8, 200, 0, kSmallest},
        DecisionCase{"Graymap10Levels", Graymap(10), 8, 10, 4, kNone},
        DecisionCase{"Graymap200Levels", Graymap(200), 8, 200, 0, kSmallest},
        DecisionCase{"Pixmap3Colors", Pixmap(3), 24, 3, 4, kNone},
        DecisionCase{"Pixmap200Colors", Pixmap(200), 24, 200, 8, kNone},
        DecisionCase{"Pixmap1000Colors", Pixmap(1000), 24, 1000, 0, kTooMany},
        DecisionCase{"SixteenBit3Colors", TrueColorBmp(16, 3), 16, 3, 4, kNone},
        DecisionCase{"SixteenBit256Colors", TrueColorBmp(16, 256), 16, 256, 8, kNone},
        DecisionCase{"SixteenBit257Colors", TrueColorBmp(16, 257), 16, 257, 0, kTooMany},
        DecisionCase{"TwentyFourBitWithoutColumns", EmptyPicture(), 24, 0, 0, kNoPixels},
        DecisionCase{"GraymapWithoutRows", BuildPnm("P5 3 0 255\n", {}), 8, 0, 0, kNoPixels},
        DecisionCase{"TwentyFourBit1Color", TrueColorBmp(24, 1), 24, 1, 1, kNone},
        DecisionCase{"TwentyFourBit12Colors", TrueColorBmp(24, 12), 24, 12, 4, kNone},
        DecisionCase{"TwentyFourBit17Colors", TrueColorBmp(24, 17), 24, 17, 8, kNone},
        DecisionCase{"TwentyFourBit256Colors", TrueColorBmp(24, 256), 24, 256, 8, kNone},
        DecisionCase{"TwentyFourBit257Colors", TrueColorBmp(24, 257), 24, 257, 0, kTooMany},
        DecisionCase{"ThirtyTwoBit2Colors", TrueColorBmp(32, 2), 32, 2, 1, kNone},
        DecisionCase{"ThirtyTwoBit3Colors", TrueColorBmp(32, 3), 32, 3, 4, kNone},
        DecisionCase{"ThirtyTwoBit256Colors", TrueColorBmp(32, 256), 32, 256, 8, kNone},
        DecisionCase{"ThirtyTwoBit257Colors", TrueColorBmp(32, 257), 32, 257, 24, kNone},
        DecisionCase{"ThirtyTwoBit70000Colors", TrueColorBmp(32, 70000, 280), 32, 70000, 24, kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------- sources beyond the 40-byte header

// Colour i of an image with `colors` colours at pixel (x, y) of a
// kWidth-wide picture, as above; `alpha` gives the alpha byte.
Bytes V5Bmp(int colors, const std::function<std::uint32_t(int x, int y)>& alpha,
            std::uint32_t colourSpace = kSrgb) {
  // BI_BITFIELDS with 32 bits, under a V5 header. The masks put red, green and blue in the low
  // three bytes and alpha in the top byte.
  BmpBuilder b;
  b.bitCount = 32;
  b.compression = 3;
  b.width = kWidth;
  b.height = HeightFor(colors);
  b.headerTail = V5Tail(0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, colourSpace);
  b.pixels = EncodeRows(32, b.width, b.height, [&](int x, int y) {
    // Alpha goes in the top byte and the spread colour in the low 24 bits, matching the masks
    // given above.
    return alpha(x, y) << 24 | Spread(ColorAt(x, y, kWidth, colors));
  });
  return b.Build();
}

// Gives every pixel full alpha, so V5 and PAM sources count as opaque.
std::uint32_t Opaque(int, int) { return 0xFF; }

// An 8-bit palette picture under another header: os2Core or headerBytes.
Bytes OtherHeaderBmp(int bitCount, int colors, const std::function<void(BmpBuilder&)>& header) {
  // Unlike PaletteBmp, the palette here has exactly `colors` entries.
  BmpBuilder b;
  b.bitCount = std::uint16_t(bitCount);
  b.width = kWidth;
  b.height = HeightFor(colors);
  for (int i = 0; i < colors; ++i) b.palette.push_back(Spread(i));
  // The callback runs after the palette is filled and before the pixels are encoded. It changes
  // only the header layout.
  header(b);
  b.pixels = EncodeRows(bitCount, b.width, b.height,
                        [&](int x, int y) { return std::uint32_t(ColorAt(x, y, kWidth, colors)); });
  return b.Build();
}

// Compression 1 is BI_RLE8 and 2 is BI_RLE4, so only 8 and 4 bits are meaningful here. The palette
// has exactly `colors` entries.
Bytes RunLengthBmp(int bits, int colors, int width, int height) {
  BmpBuilder b;
  b.bitCount = std::uint16_t(bits);
  b.compression = bits == 8 ? 1 : 2;
  b.width = width;
  b.height = height;
  for (int i = 0; i < colors; ++i) b.palette.push_back(Spread(i));
  b.pixels = EncodeRunLength(bits, width, height,
                             [&](int x, int y) { return std::uint32_t(ColorAt(x, y, width, colors)); });
  return b.Build();
}

// A P3 (text) or P6 pixmap at maximum value 65535 whose samples are 8-bit
// levels times 257, plus `offset`, which makes them finer than 8 bits.
Bytes WidePixmap(int colors, bool text, unsigned offset = 0) {
  const int height = HeightFor(colors);
  std::string header = std::string(text ? "P3" : "P6") + "\n" + std::to_string(kWidth) + " " +
                       std::to_string(height) + "\n65535\n";
  Bytes samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint32_t rgb = Spread(ColorAt(x, y, kWidth, colors));
      for (int shift : {16, 8, 0}) {
        const unsigned sample = ((rgb >> shift) & 0xFF) * 257 + (x == 0 ? offset : 0);
        if (text) {
          // Every fifth pixel's samples end in a newline and the rest in a space. This checks that
          // the reader accepts both as separators.
          const std::string number = std::to_string(sample) + (x % 5 == 4 ? "\n" : " ");
          samples.insert(samples.end(), number.begin(), number.end());
        } else {
          // P6 with a maximum value above 255 stores each sample in two bytes, most significant
          // first.
          samples.insert(samples.end(), {std::uint8_t(sample >> 8), std::uint8_t(sample)});
        }
      }
    }
  return BuildPnm(header, samples);
}

// A plain P2 graymap with one decimal sample per line. It is built as text, without BuildPnm.
Bytes PlainGraymap(int levels) {
  std::string text = "P2\n" + std::to_string(kWidth) + " " + std::to_string(HeightFor(levels)) + "\n255\n";
  for (int y = 0; y < HeightFor(levels); ++y)
    for (int x = 0; x < kWidth; ++x) text += std::to_string(ColorAt(x, y, kWidth, levels)) + "\n";
  return Bytes(text.begin(), text.end());
}

// A PAM of `colors` colours: grey levels at depths 1 and 2, colours at 3
// and 4, and at depths 2 and 4 the alpha `alpha(x, y)`.
Bytes PamFile(int depth, const char* type, int colors,
              const std::function<std::uint32_t(int x, int y)>& alpha) {
  // Each tuple is one grey level or three colour bytes, followed by an alpha byte when the depth
  // is even. The TUPLTYPE string is written as given.
  const int height = HeightFor(colors);
  Bytes samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int i = ColorAt(x, y, kWidth, colors);
      const std::uint32_t rgb = Spread(i);
      // Grey tuples take the colour number itself as their level, so levels stay distinct below
      // 256.
      if (depth <= 2) samples.push_back(std::uint8_t(i));
      else samples.insert(samples.end(), {std::uint8_t(rgb >> 16), std::uint8_t(rgb >> 8), std::uint8_t(rgb)});
      if (depth % 2 == 0) samples.push_back(std::uint8_t(alpha(x, y)));
    }
  return BuildPnm("P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(height) +
                      "\nDEPTH " + std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + type + "\nENDHDR\n",
                  samples);
}

// Transparency rows expect no colour count, because the decision stops before counting.
constexpr auto kTransparency = UntouchedReason::Transparency;

// The rows expect 16-bit-per-sample pixmaps to report 48 bits and a grey-plus-alpha PAM to report
// 16. Opaque alpha, and the all-zero alpha of V5ZeroAlphaTwoColors, are counted like plain colour.
// Partial alpha, an embedded profile or samples finer than 8 bits are left untouched.
INSTANTIATE_TEST_SUITE_P(
    OtherSources, DecisionTest,
    testing::Values(
        DecisionCase{"V5Opaque300Colors", V5Bmp(300, Opaque), 32, 300, 24, kNone},
        DecisionCase{"V5ZeroAlphaTwoColors", V5Bmp(2, [](int, int) { return 0u; }), 32, 2, 1, kNone},
        DecisionCase{"V5WindowsColourSpace", V5Bmp(20, Opaque, 0x57696E20), 32, 20, 8, kNone},
        DecisionCase{"V5HalfTransparent", V5Bmp(20, [](int x, int) { return x == 3 ? 0x80u : 0xFFu; }),
                     32, 0, 0, kTransparency},
        DecisionCase{"V5EmbeddedProfile", V5Bmp(20, Opaque, 0x4D424544), 32, 0, 0,
                     UntouchedReason::ColourProfile},
        DecisionCase{"Os2CoreFiveColours", OtherHeaderBmp(8, 5, [](BmpBuilder& b) { b.os2Core = true; }), 8,
                     5, 4, kNone},
        DecisionCase{"Os2v2TwoColours", OtherHeaderBmp(8, 2, [](BmpBuilder& b) { b.headerBytes = 64; }), 8,
                     2, 1, kNone},
        DecisionCase{"TwoBitsTwoColours", OtherHeaderBmp(2, 2, [](BmpBuilder&) {}), 2, 2, 1, kNone},
        DecisionCase{"TwoBitsFourColours", OtherHeaderBmp(2, 4, [](BmpBuilder&) {}), 2, 4, 0, kSmallest},
        DecisionCase{"RunLength8ThreeColours", RunLengthBmp(8, 3, kWidth, 4), 8, 3, 4, kNone},
        DecisionCase{"RunLength4TwoColours", RunLengthBmp(4, 2, kWidth, 4), 4, 2, 1, kNone},
        DecisionCase{"PixmapSixteenBitExact", WidePixmap(3, false), 48, 3, 4, kNone},
        DecisionCase{"PixmapSixteenBit300Colours", WidePixmap(300, false), 48, 300, 24, kNone},
        DecisionCase{"PixmapSixteenBitFiner", WidePixmap(3, false, 1), 48, 0, 0, UntouchedReason::Precision},
        DecisionCase{"PlainPixmapSixteenBit", WidePixmap(20, true), 48, 20, 8, kNone},
        DecisionCase{"PlainGraymap10Levels", PlainGraymap(10), 8, 10, 4, kNone},
        DecisionCase{"PamRgbAlphaOpaque300", PamFile(4, "RGB_ALPHA", 300, Opaque), 32, 300, 24, kNone},
        DecisionCase{"PamRgb200", PamFile(3, "RGB", 200, Opaque), 24, 200, 8, kNone},
        DecisionCase{"PamGrayAlphaTwoLevels", PamFile(2, "GRAYSCALE_ALPHA", 2, Opaque), 16, 2, 1, kNone},
        DecisionCase{"PamGrayAlphaTransparent",
                     PamFile(2, "GRAYSCALE_ALPHA", 2, [](int x, int) { return x == 0 ? 0u : 255u; }), 16, 0, 0,
                     kTransparency}),
    [](const auto& info) { return std::string(info.param.name); });

// A run-length picture whose escapes leave pixels unset is transparent
// there; one whose rewrite would be larger stays as it is, with -o too.
TEST(OptimizeFile, RunLengthSourcesKeepWhatTheyHave) {
  // Two run-length sources that must both stay byte for byte as they are.
  TempDir dir;
  BmpBuilder gaps;
  gaps.bitCount = 8;
  gaps.compression = 1;
  gaps.width = 4;
  gaps.height = 2;
  gaps.palette = {0x000000, 0xFFFFFF};
  // In RLE8, 2,1 paints two pixels of index 1, and 0,0 ends that row after two of its four pixels.
  // Then 4,0 fills the next row with index 0, and 0,1 ends the bitmap.
  gaps.pixels = {2, 1, 0, 0, 4, 0, 0, 1};  // the bottom row's last two pixels unset
  WriteFile(dir.File("gaps.bmp"), gaps.Build());
  const OptimizeOutcome gapped = OptimizeFile(dir.File("gaps.bmp").c_str());
  EXPECT_EQ(gapped.result, OptimizeResult::Untouched);
  EXPECT_EQ(gapped.untouchedReason, UntouchedReason::Transparency);
  // The file is compared with a fresh build of the same builder.
  EXPECT_EQ(ReadFile(dir.File("gaps.bmp")), gaps.Build());

  // One colour in runs of 64: 4 bytes a row, where 1 bit a pixel takes 8.
  const Bytes runs = RunLengthBmp(8, 1, 64, 8);
  WriteFile(dir.File("runs.bmp"), runs);
  // The same source is tried once in place and once with an output path. The listing at the end
  // confirms that no out.bmp was created.
  for (const char* output : {static_cast<const char*>(nullptr), "out.bmp"}) {
    const std::string outputPath = output ? dir.File(output) : "";
    const OptimizeOutcome outcome =
        OptimizeFile(dir.File("runs.bmp").c_str(), {.outputPath = output ? outputPath.c_str() : nullptr});
    EXPECT_EQ(outcome.result, OptimizeResult::Untouched);
    EXPECT_EQ(outcome.untouchedReason, UntouchedReason::RunLengthNotSmaller);
    EXPECT_EQ(outcome.colors, 1);
    // The outcome still reports the size the rewrite would have had.
    EXPECT_GE(outcome.newSize, outcome.oldSize);
  }
  EXPECT_EQ(ReadFile(dir.File("runs.bmp")), runs);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"gaps.bmp", "runs.bmp"}));
}

// A rewritten pixmap keeps its .ppm name but now holds a BMP, which starts with the bytes 'B' 'M'.
TEST(OptimizeFile, RewrittenPixmapHoldsBmpUnderItsOldName) {
  TempDir dir;
  const std::string path = dir.File("photo.ppm");
  WriteFile(path, Pixmap(3));
  ASSERT_EQ(OptimizeFile(path.c_str()).result, OptimizeResult::Rewritten);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"photo.ppm"});
  const Bytes file = ReadFile(path);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
}

// ------------------------------------------------------------------ failures

struct NotReadCase {
  const char* name;
  // The Deleted row names a file but gives no contents, so nothing is written and opening fails.
  const char* fileName;  // null: no file is written
  Bytes contents;
  LoadFailure failure;
  // The errno the outcome should report, or 0 where the file opened but could not be decoded.
  int error;
};

class NotReadTest : public testing::TestWithParam<NotReadCase> {};

TEST_P(NotReadTest, ReportsWhyAndWritesNothing) {
  const NotReadCase& c = GetParam();
  TempDir dir;
  // A null fileName gives an empty path, which the EmptyPath row expects to fail with ENOENT.
  std::string path = c.fileName == nullptr ? "" : dir.File(c.fileName);
  // Empty contents mean no file is written, so the path names a file that does not exist.
  if (c.fileName != nullptr && !c.contents.empty()) WriteFile(path, c.contents);
  // Taken after setup, so any file the call creates, such as a temporary, shows up as a
  // difference.
  const auto before = dir.List();
  const OptimizeOutcome outcome = OptimizeFile(path.c_str());
  EXPECT_EQ(outcome.result, OptimizeResult::NotRead);
  EXPECT_EQ(outcome.loadFailure, c.failure);
  EXPECT_EQ(outcome.systemError, c.error);
  EXPECT_EQ(outcome.colors, 0);
  EXPECT_EQ(dir.List(), before);
  // The Text and RunLengthCompressed rows also check that their bytes survive a failed read.
  if (!c.contents.empty()) {
    EXPECT_EQ(ReadFile(path), c.contents);
  }
}

// The bitmap is a valid RLE8 stream in a top-down layout. The reader refuses that combination, and
// the row expects the Compressed failure.
Bytes CompressedBmp() {
  BmpBuilder b;
  b.bitCount = 8;
  b.compression = 1;
  b.width = 2;
  b.height = -1;  // run-length rows are read bottom-up only
  b.palette = {0x000000, 0xFFFFFF};
  b.pixels = {2, 1, 0, 1};  // two pixels of index 1, end of bitmap
  return b.Build();
}

INSTANTIATE_TEST_SUITE_P(
    Files, NotReadTest,
    testing::Values(NotReadCase{"EmptyPath", nullptr, {}, LoadFailure::CannotOpen, ENOENT},
                    NotReadCase{"Deleted", "gone.bmp", {}, LoadFailure::CannotOpen, ENOENT},
                    NotReadCase{"Text", "notes.bmp", {'h', 'e', 'l', 'l', 'o'}, LoadFailure::NotAPicture, 0},
                    NotReadCase{"RunLengthCompressed", "rle.bmp", CompressedBmp(), LoadFailure::Compressed, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The decision is still made and reported (24 bits, 2 colours, new depth 1), but the write fails
// with EACCES. Neither the file nor a stray temporary is left changed.
TEST(OptimizeFile, ReadOnlyFileIsReportedAndKept) {
  TempDir dir;
  const std::string path = dir.File("picture.bmp");
  const Bytes file = TrueColorBmp(24, 2);
  WriteFile(path, file);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const OptimizeOutcome outcome = OptimizeFile(path.c_str());
  EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed);
  EXPECT_EQ(outcome.systemError, EACCES);
  EXPECT_EQ(outcome.sourceDepth, 24);
  EXPECT_EQ(outcome.newDepth, 1);
  EXPECT_EQ(outcome.colors, 2);
  EXPECT_EQ(ReadFile(path), file);
  // A single entry in the folder shows that no temporary was left behind after the failed write.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

// Each call owns everything it uses, so calls on different files may run at
// the same time.
TEST(OptimizeFile, RunsOnSeveralFilesAtOnce) {
  // Colours 2, 12, 200 and 257 at 32 bits cross each depth boundary of the table. They are
  // expected to give the depths listed at the same index.
  TempDir dir;
  const int colors[] = {2, 12, 200, 257};
  const int depths[] = {1, 4, 8, 24};
  std::vector<std::string> paths;
  for (int c : colors) {
    paths.push_back(dir.File("picture" + std::to_string(c) + ".bmp"));
    WriteFile(paths.back(), TrueColorBmp(32, c, 64));
  }
  std::vector<OptimizeOutcome> outcomes(paths.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] { outcomes[i] = OptimizeFile(paths[i].c_str()); });
  // All threads are joined before any outcome is read.
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(outcomes[i].result, OptimizeResult::Rewritten) << paths[i];
    EXPECT_EQ(outcomes[i].newDepth, depths[i]) << paths[i];
    EXPECT_EQ(ReadFile(paths[i]).size(), outcomes[i].newSize) << paths[i];
  }
  // One file for each path means no temporary was left behind by any thread.
  EXPECT_EQ(dir.List().size(), paths.size());
}

// ---------------------------------------- another program changes the file

// What the other program does, at one of the moments the replacement
// offers: right after reading, just before the new contents take the file's
// place, or, in place, once the old bytes are copied aside.
enum class Change { Replaced, Rewritten, Deleted };
using Moment = ReplaceStep;
// Alone is replaced by rename, HardLinked is written in place because the inode has a second name,
// and Output writes to another path.
enum class Layout { Alone, HardLinked, Output };

// The source has 3 colours and this picture has 5, so the bytes differ and the test can tell whose
// contents the file holds.
const Bytes kOtherPicture = TrueColorBmp(24, 5);

// The hook is a plain function pointer and cannot capture, so the action and its moment live in
// these globals.
std::function<void()> otherProgram;
ReplaceStep otherProgramMoment = ReplaceStep::AfterRead;

// Called by the replacement at each step it reaches. It acts only at the chosen step.
void RunOtherProgram(ReplaceStep step, const char*) {
  if (step != otherProgramMoment) return;
  if (otherProgram) otherProgram();
  // Clearing it makes the action run at most once. It also lets the test check afterwards that the
  // chosen step was reached.
  otherProgram = nullptr;  // once
}

struct ChangeCase {
  const char* name;
  Moment moment;
  Change change;
  Layout layout;
  // Only the RewrittenWhileReadInADryRun row sets this.
  bool dryRun = false;
};

class ChangedFileTest : public testing::TestWithParam<ChangeCase> {};

// The other program acts at one moment of the replacement. The call must then report Changed and
// leave names and contents as the other program left them, even in a dry run.
TEST_P(ChangedFileTest, IsLeftAsTheOtherProgramLeftIt) {
  const ChangeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("picture.bmp");
  const Bytes original = TrueColorBmp(24, 3);
  WriteFile(path, original);
  OptimizeOptions options{.dryRun = c.dryRun};
  // Names are inserted in front so the list stays in alphabetical order for comparison with the
  // folder listing.
  std::vector<std::string> expected = {"picture.bmp"};
  if (c.layout == Layout::HardLinked) {
    // A second name for the same inode makes this the in-place layout.
    ASSERT_EQ(link(path.c_str(), dir.File("link.bmp").c_str()), 0);
    expected.insert(expected.begin(), "link.bmp");
  }
  // The output goes into its own folder, so the test can check that it never appears.
  const std::string output = dir.File("out/picture.bmp");
  if (c.layout == Layout::Output) {
    std::filesystem::create_directory(dir.File("out"));
    options.outputPath = output.c_str();
    expected.insert(expected.begin(), "out");
  }
  // A deleted source leaves no picture.bmp among the names.
  if (c.change == Change::Deleted) expected.erase(std::find(expected.begin(), expected.end(), "picture.bmp"));

  otherProgram = [&] {
    // A picture of another size, so that the change shows in the size even
    // where the clock has not moved on since the file was written.
    if (c.change == Change::Replaced) {
      // Writing to a new name and renaming it over the file gives the path a new inode. A hard
      // link keeps the old inode, so link.bmp still holds the original.
      WriteFile(path + ".new", kOtherPicture);
      ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    } else if (c.change == Change::Rewritten) {
      // Writing through the path changes the shared inode, so a hard link shows the other picture
      // as well.
      WriteFile(path, kOtherPicture);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
  };
  otherProgramMoment = c.moment;
  // Only the at hook is set.
  const ReplaceHooks hooks{RunOtherProgram};
  OptimizeOutcome outcome;
  {
    // The hooks are installed for this call alone and removed when the scope ends, before the
    // checks below.
    const ScopedReplaceHooks hooked(hooks);
    outcome = OptimizeFile(path.c_str(), options);
  }
  // A non-null action here means the chosen moment never came during the call.
  EXPECT_EQ(otherProgram, nullptr) << "the other program never ran";
  EXPECT_EQ(outcome.result, OptimizeResult::Changed);
  EXPECT_EQ(dir.List(), expected);
  if (c.change != Change::Deleted) {
    // The other program's bytes are still there, so the optimiser wrote nothing over them.
    EXPECT_EQ(ReadFile(path), kOtherPicture);
  }
  if (c.layout == Layout::HardLinked) {
    EXPECT_EQ(ReadFile(dir.File("link.bmp")), c.change == Change::Rewritten ? kOtherPicture : original);
  }
  if (c.layout == Layout::Output) {
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

// AfterBackup only occurs in the in-place layout, so it is paired only with HardLinked.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedFileTest,
    testing::Values(
        ChangeCase{"ReplacedWhileRead", Moment::AfterRead, Change::Replaced, Layout::Alone},
        ChangeCase{"RewrittenWhileReadInADryRun", Moment::AfterRead, Change::Rewritten, Layout::Alone, true},
        ChangeCase{"ReplacedBeforeTheRename", Moment::BeforeCommit, Change::Replaced, Layout::Alone},
        ChangeCase{"RewrittenBeforeTheRename", Moment::BeforeCommit, Change::Rewritten, Layout::Alone},
        ChangeCase{"DeletedBeforeTheRename", Moment::BeforeCommit, Change::Deleted, Layout::Alone},
        ChangeCase{"ReplacedBeforeWritingInPlace", Moment::BeforeCommit, Change::Replaced, Layout::HardLinked},
        ChangeCase{"RewrittenBeforeWritingInPlace", Moment::BeforeCommit, Change::Rewritten, Layout::HardLinked},
        ChangeCase{"ReplacedWhileTheOldBytesWereCopied", Moment::AfterBackup, Change::Replaced,
                   Layout::HardLinked},
        ChangeCase{"RewrittenWhileTheOldBytesWereCopied", Moment::AfterBackup, Change::Rewritten,
                   Layout::HardLinked},
        ChangeCase{"SourceRewrittenBeforeTheOutputIsNamed", Moment::BeforeCommit, Change::Rewritten,
                   Layout::Output}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------ stopped from another thread

// A stop requested before the call, once the file is read, or once its new
// contents are complete: up to the writing the file is left exactly as it
// was; a file being written is finished.
enum class StopAt { BeforeTheCall, AfterReading, BeforeCommit };

struct StopCase {
  const char* name;
  StopAt moment;
  // The expected answer of Request. True means the stop still takes effect; false means the write
  // had already begun.
  bool stops;         // what Request answers
  OptimizeResult result;
};

class StopTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopTest, StopsBeforeWritingAndFinishesAWriteBegun) {
  const StopCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("picture.bmp");
  const Bytes original = TrueColorBmp(24, 3);
  WriteFile(path, original);
  // The call reads this stop object through the pointer passed in options.
  OptimizeStop stop;
  bool answer = false;
  // The stop is requested through the same global action the hooks call, and Request's answer is
  // recorded.
  otherProgram = [&] { answer = stop.Request(); };
  ReplaceHooks hooks;
  // A stop before the call needs no hook. The action runs at once and is cleared, so the later
  // check still passes.
  if (c.moment == StopAt::BeforeTheCall) {
    otherProgram();
    otherProgram = nullptr;
  } else {
    otherProgramMoment = c.moment == StopAt::AfterReading ? ReplaceStep::AfterRead : ReplaceStep::BeforeCommit;
    // For the later moments the request comes from inside the call, at the matching replacement
    // step.
    hooks.at = RunOtherProgram;
  }
  OptimizeOutcome outcome;
  {
    const ScopedReplaceHooks hooked(hooks);
    outcome = OptimizeFile(path.c_str(), {.stop = &stop});
  }
  EXPECT_EQ(otherProgram, nullptr) << "the stop was never requested";
  // A request made once the new contents are complete answers false and the write is finished.
  EXPECT_EQ(answer, c.stops);
  EXPECT_EQ(outcome.result, c.result);
  // When the stop took effect, the original bytes must be intact.
  if (c.stops) {
    EXPECT_EQ(ReadFile(path), original);
    // A second request is answered the same way and changes nothing.
    EXPECT_TRUE(stop.Request());
  } else {
    // When the write went ahead, the file must be the new one.
    EXPECT_EQ(ReadFile(path).size(), outcome.newSize);
    EXPECT_FALSE(stop.Request());
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

// Only BeforeCommit comes too late to stop, so that row expects Rewritten.
INSTANTIATE_TEST_SUITE_P(
    Moments, StopTest,
    testing::Values(StopCase{"BeforeTheCall", StopAt::BeforeTheCall, true, OptimizeResult::Cancelled},
                    StopCase{"WhileRead", StopAt::AfterReading, true, OptimizeResult::Cancelled},
                    StopCase{"WhileWritten", StopAt::BeforeCommit, false, OptimizeResult::Rewritten}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ options

struct SizeCase {
  const char* name;
  // The byte counts in the comments below fit a 54-byte header, rows padded to four bytes and a
  // one-entry palette of four bytes at one bit.
  std::int32_t width, height;  // of a one-colour 24-bit BMP, rewritten at one bit
  bool smaller;
};

class OnlySmallerTest : public testing::TestWithParam<SizeCase> {};

TEST_P(OnlySmallerTest, LeavesAFileThatWouldNotShrink) {
  const SizeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("picture.bmp");
  BmpBuilder b;
  b.width = c.width;
  b.height = c.height;
  // Every pixel has the same colour, so the table chooses 1 bit for each size.
  b.pixels = EncodeRows(24, c.width, c.height, [](int, int) { return 0x336699u; });
  const Bytes file = b.Build();
  WriteFile(path, file);

  const OptimizeOutcome outcome = OptimizeFile(path.c_str(), {.onlySmaller = true});
  EXPECT_EQ(outcome.newDepth, 1);
  // Equal sizes count as not smaller, which is why SameSize is left untouched.
  EXPECT_EQ(outcome.newSize < outcome.oldSize, c.smaller);
  if (c.smaller) {
    EXPECT_EQ(outcome.result, OptimizeResult::Rewritten);
    EXPECT_EQ(ReadFile(path).size(), outcome.newSize);
  } else {
    EXPECT_EQ(outcome.result, OptimizeResult::Untouched);
    EXPECT_EQ(outcome.untouchedReason, UntouchedReason::WouldNotBeSmaller);
    EXPECT_EQ(ReadFile(path), file);
    // Without the option the decision table alone decides.
    EXPECT_EQ(OptimizeFile(path.c_str()).result, OptimizeResult::Rewritten);
  }
}

// For example, 2x2 at 24 bits is 54 + 2 * 8 = 70 bytes, and at 1 bit it is 54 + 4 + 2 * 4 = 66. In
// 1x1, a 3-byte row padded to 4 gives 58 bytes, against 62 at 1 bit.
INSTANTIATE_TEST_SUITE_P(Sizes, OnlySmallerTest,
                         testing::Values(SizeCase{"Grows", 1, 1, false},   // 58 -> 62 bytes
                                         SizeCase{"SameSize", 2, 1, false},  // 62 -> 62
                                         SizeCase{"Shrinks", 2, 2, true}),  // 70 -> 66
                         [](const auto& info) { return std::string(info.param.name); });

// This gives the suffix of each test name. Alone shows as Renamed, after how its file is replaced.
const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::Alone: return "Renamed";
    case Layout::HardLinked: return "InPlace";
    default: return "Output";
  }
}

class PreserveTimesTest : public testing::TestWithParam<Layout> {};

TEST_P(PreserveTimesTest, WrittenFileKeepsTheSourceTimes) {
  TempDir dir;
  const std::string path = dir.File("picture.bmp");
  WriteFile(path, TrueColorBmp(24, 3));
  // For utimensat the first entry is the access time and the second the modification time. The
  // nonzero nanoseconds check that full precision is kept.
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  // With flags 0 the times are set on the file itself, and a hard link made afterwards shares
  // them.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  if (GetParam() == Layout::HardLinked) {
    ASSERT_EQ(link(path.c_str(), dir.File("link.bmp").c_str()), 0);
  }
  std::string written = path;
  OptimizeOptions options{.preserveTimes = true};
  if (GetParam() == Layout::Output) {
    written = dir.File("picture.out.bmp");
    options.outputPath = written.c_str();
  }
  ASSERT_EQ(OptimizeFile(path.c_str(), options).result, OptimizeResult::Rewritten);
  struct stat info {};
  ASSERT_EQ(stat(written.c_str(), &info), 0);
  // Offset 28 of a BMP is the bits-per-pixel field, and 3 colours should give 4 bits.
  EXPECT_EQ(U16At(ReadFile(written), 28), 4);
  EXPECT_EQ(info.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(info.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec);
  // A source that is only read keeps its access time too.
  if (GetParam() == Layout::Output) {
    struct stat source {};
    ASSERT_EQ(stat(path.c_str(), &source), 0);
    EXPECT_EQ(source.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(source.st_atim.tv_nsec, times[0].tv_nsec);
  }

  // Without the option the file shows when it was written.
  WriteFile(path, TrueColorBmp(24, 3));
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  options.preserveTimes = false;
  // Without this the Output layout would refuse its existing output with EEXIST.
  options.overwriteOutput = true;
  ASSERT_EQ(OptimizeFile(path.c_str(), options).result, OptimizeResult::Rewritten);
  ASSERT_EQ(stat(written.c_str(), &info), 0);
  // With the option off, the modification time is later than the time set above.
  EXPECT_GT(info.st_mtim.tv_sec, times[1].tv_sec);
}

INSTANTIATE_TEST_SUITE_P(Ways, PreserveTimesTest,
                         testing::Values(Layout::Alone, Layout::HardLinked, Layout::Output),
                         [](const auto& info) { return std::string(LayoutName(info.param)); });

// Reading moves the access time on (it is older than the modification time,
// so even a relatime mount moves it); a dry run that keeps times puts it back.
TEST(PreserveTimes, DryRunLeavesTheSourceTimes) {
  TempDir dir;
  const std::string path = dir.File("picture.bmp");
  WriteFile(path, TrueColorBmp(24, 3));
  const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Three colours at 24 bits would be rewritten, so the dry run reports Rewritten while writing
  // nothing.
  ASSERT_EQ(OptimizeFile(path.c_str(), {.dryRun = true, .preserveTimes = true}).result,
            OptimizeResult::Rewritten);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(info.st_atim.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
}

// The output goes elsewhere; the source is only read, so even a read-only
// source in a read-only folder gives its output.
class OutputPathTest : public testing::Test {
 protected:
  // The source gets set-user-ID and set-group-ID bits with read-only access. Its folder is made
  // read-only, so nothing can be created beside it.
  void SetUp() override {
    std::filesystem::create_directory(dir_.File("in"));
    std::filesystem::create_directory(dir_.File("out"));
    WriteFile(source_, source_bytes_);
    ASSERT_EQ(chmod(source_.c_str(), 06444), 0);
    ASSERT_EQ(chmod(dir_.File("in").c_str(), 0555), 0);
    // Taken after the chmod calls, so the state compared later includes the new mode.
    ASSERT_EQ(stat(source_.c_str(), &before_), 0);
  }

  // The source is byte for byte, inode and times what it was.
  void ExpectSourceUntouched() {
    struct stat now {};
    ASSERT_EQ(stat(source_.c_str(), &now), 0);
    EXPECT_TRUE(SameFileState(now, before_));
    EXPECT_EQ(ReadFile(source_), source_bytes_);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"in", "out"}));
  }

  // dir_ is declared first because the initializers of source_ and output_ call it, and members
  // are initialised in declaration order.
  TempDir dir_;
  std::string source_ = dir_.File("in/scan.ppm");
  std::string output_ = dir_.File("out/scan.bmp");
  // Three colours, so the rewrite is at 4 bits.
  Bytes source_bytes_ = Pixmap(3);
  struct stat before_ {};
};

// The output takes the source's permission bits without the set-ID bits, giving 0444 from a source
// of 06444.
TEST_F(OutputPathTest, WritesTheNewBmpWithTheSourcePermissionsLessSetId) {
  const OptimizeOutcome outcome = OptimizeFile(source_.c_str(), {.outputPath = output_.c_str()});
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  ExpectSourceUntouched();
  EXPECT_EQ(ReadFile(output_).size(), outcome.newSize);
  KRgb written;
  ASSERT_EQ(written.Load(output_.c_str()), 1);
  EXPECT_EQ(written.BitCount, 4);
  struct stat info {};
  ASSERT_EQ(stat(output_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  // The first entry found in out/ is named scan.bmp.
  EXPECT_EQ(std::filesystem::directory_iterator(dir_.File("out"))->path().filename(), "scan.bmp");
}

// An existing output makes both the dry and the real run fail with EEXIST, so a dry run checks the
// output too. With overwriteOutput the dry run reports Rewritten but still leaves the existing
// bytes.
TEST_F(OutputPathTest, KeepsAnExistingOutputUnlessToldToOverwrite) {
  const Bytes existing = {'m', 'i', 'n', 'e'};
  WriteFile(output_, existing);
  for (const bool dryRun : {true, false}) {
    const OptimizeOutcome outcome =
        OptimizeFile(source_.c_str(), {.dryRun = dryRun, .outputPath = output_.c_str()});
    EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed) << dryRun;
    EXPECT_EQ(outcome.systemError, EEXIST) << dryRun;
    EXPECT_EQ(ReadFile(output_), existing);
  }
  const OptimizeOutcome dry = OptimizeFile(
      source_.c_str(), {.dryRun = true, .outputPath = output_.c_str(), .overwriteOutput = true});
  EXPECT_EQ(dry.result, OptimizeResult::Rewritten);
  EXPECT_EQ(ReadFile(output_), existing);

  const OptimizeOutcome outcome =
      OptimizeFile(source_.c_str(), {.outputPath = output_.c_str(), .overwriteOutput = true});
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  EXPECT_EQ(ReadFile(output_).size(), outcome.newSize);
  // Exactly one entry in out/ shows that the overwrite left no temporary behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("out")), {}), 1);
  ExpectSourceUntouched();
}

TEST_F(OutputPathTest, WritesNothingForAnUntouchedFileOrAMissingFolder) {
  const std::string kept = dir_.File("kept.ppm");
  // One thousand colours at 24 bits are TooManyColors, so no output should be created.
  WriteFile(kept, Pixmap(1000));
  const std::string keptOutput = dir_.File("out/kept.bmp");
  EXPECT_EQ(OptimizeFile(kept.c_str(), {.outputPath = keptOutput.c_str()}).result, OptimizeResult::Untouched);
  EXPECT_FALSE(std::filesystem::exists(keptOutput));

  // The output's folder does not exist, so the write fails with ENOENT.
  const std::string nowhere = dir_.File("missing/scan.bmp");
  const OptimizeOutcome outcome = OptimizeFile(source_.c_str(), {.outputPath = nowhere.c_str()});
  EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed);
  EXPECT_EQ(outcome.systemError, ENOENT);
  // kept.ppm lies outside in/ and out/, so it is removed before ExpectSourceUntouched checks the
  // listing.
  ASSERT_EQ(unlink(kept.c_str()), 0);
  ExpectSourceUntouched();
}

}  // namespace
