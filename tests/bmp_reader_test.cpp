#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/KRgb.h"
#include "readers/BmpRead.h"
#include "tests/support/TestFiles.h"

namespace {

// A colour per palette index that differs in every channel from its neighbours.
std::uint32_t PaletteColor(std::uint32_t i) {
  return (i & 0xFF) << 16 | ((255 - i) & 0xFF) << 8 | ((i * 7) & 0xFF);
}

std::vector<std::uint32_t> FullPalette(int bitCount) {
  std::vector<std::uint32_t> palette;
  for (std::uint32_t i = 0; i < (1u << bitCount); ++i) palette.push_back(PaletteColor(i));
  return palette;
}

std::uint32_t Scramble(int x, int y) {
  return std::uint32_t(x) * 0x9E3779B1u ^ std::uint32_t(y + 1) * 0x85EBCA77u;
}

// What EncodeRows is given for pixel (x, y) at each depth, and the colour the
// reader must make of it with a full palette or the default masks.
std::uint32_t StoredValue(int bitCount, int x, int y) {
  if (bitCount <= 8) return std::uint32_t(5 * x + 3 * y + 1) % (1u << bitCount);
  return Scramble(x, y);
}

std::uint32_t ExpectedColor(int bitCount, int x, int y) {
  const std::uint32_t v = StoredValue(bitCount, x, y);
  switch (bitCount) {
    case 16:  // 5-5-5, each channel in the top bits of its byte, low bits 0
      return ((v >> 10) & 31) << 19 | ((v >> 5) & 31) << 11 | (v & 31) << 3;
    case 24:
    case 32:
      return v & 0xFFFFFF;
    default:
      return PaletteColor(v);
  }
}

void ExpectNoPlanes(const KRgb& picture) {
  EXPECT_EQ(picture.Red, nullptr);
  EXPECT_EQ(picture.Green, nullptr);
  EXPECT_EQ(picture.Blue, nullptr);
}

// Every depth at widths that end a byte, a word and a row at every place,
// in both row orders. Palettes have all entries with biClrUsed 0, so the
// count comes from the depth.
using RoundTrip = std::tuple<int, int, bool>;

class BmpRoundTripTest : public testing::TestWithParam<RoundTrip> {};

TEST_P(BmpRoundTripTest, EveryPixelComesBack) {
  const auto [bitCount, width, topDown] = GetParam();
  const int height = 3;
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = topDown ? -height : height;
  bmp.bitCount = std::uint16_t(bitCount);
  if (bitCount <= 8) {
    bmp.palette = FullPalette(bitCount);
    bmp.biClrUsed = 0;
  }
  bmp.pixels = EncodeRows(
      bitCount, width, height, [&](int x, int y) { return StoredValue(bitCount, x, y); }, topDown);

  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(picture.Failure, LoadFailure::None);
  EXPECT_EQ(picture.Width, width);
  EXPECT_EQ(picture.Height, height);
  EXPECT_EQ(picture.GetBitCount(), bitCount);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(PixelAt(picture, x, y), ExpectedColor(bitCount, x, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(DepthsAndWidths, BmpRoundTripTest,
                         testing::Combine(testing::Values(1, 4, 8, 16, 24, 32),
                                          testing::Values(1, 2, 3, 7, 8, 9, 31, 32, 33),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<RoundTrip>& info) {
                           return "Bits" + std::to_string(std::get<0>(info.param)) + "_Width" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) ? "_TopDown" : "_BottomUp");
                         });

// One pixel at 16 or 32 bits through default or file masks.
struct MaskCase {
  const char* name;
  std::uint16_t bitCount;
  std::uint32_t compression;
  std::vector<std::uint32_t> masks;  // written only with non-zero compression
  std::uint32_t pixel;
  std::uint32_t expected;
};

class BmpMaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(BmpMaskTest, ChannelLandsInTheTopBits) {
  const MaskCase& c = GetParam();
  BmpBuilder bmp;
  bmp.bitCount = c.bitCount;
  bmp.compression = c.compression;
  bmp.masks = c.masks;
  bmp.pixels = EncodeRows(c.bitCount, 1, 1, [&](int, int) { return c.pixel; });
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(PixelAt(picture, 0, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, BmpMaskTest,
    testing::Values(
        MaskCase{"Default16White", 16, 0, {}, 0x7FFF, 0xF8F8F8},
        MaskCase{"Default16LowestBlue", 16, 0, {}, 0x0001, 0x000008},
        MaskCase{"Default16IgnoresTopBit", 16, 0, {}, 0x8000, 0x000000},
        MaskCase{"File565", 16, 3, {0xF800, 0x07E0, 0x001F}, 0xFFFF, 0xF8FCF8},
        MaskCase{"File565LowestGreen", 16, 3, {0xF800, 0x07E0, 0x001F}, 0x0020, 0x000400},
        MaskCase{"SingleBitMask", 16, 3, {0x7C00, 0x03E0, 0x0001}, 0x0001, 0x000080},
        MaskCase{"Default32IgnoresFourthByte", 32, 0, {}, 0x40302010, 0x302010},
        // 10-bit channels keep their 8 highest bits: 0x201 -> 0x80, 0x0FF -> 0x3F.
        MaskCase{"TenBitNarrowed",
                 32,
                 3,
                 {0x3FF00000, 0x000FFC00, 0x000003FF},
                 0x201u << 20 | 0x0FFu << 10 | 0x3FF,
                 0x803FFF},
        MaskCase{
            "TenBitLowBitsDropped", 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, 0x003, 0x000000},
        MaskCase{"ZeroMaskGivesZero", 32, 3, {0x00FF0000, 0x0000FF00, 0}, 0xFFFFFFFF, 0xFFFF00},
        MaskCase{
            "HighByteMasks", 32, 3, {0xFF000000, 0x00FF0000, 0x0000FF00}, 0x11223344, 0x112233},
        // Any non-zero compression means masks follow the header.
        MaskCase{"CompressionSixReadsMasks",
                 32,
                 6,
                 {0x0000FF00, 0x000000FF, 0x00FF0000},
                 0x00AABBCC,
                 0xBBCCAA}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// Files that must not load, and what the picture looks like afterwards.
struct RefusalCase {
  const char* name;
  std::function<Bytes()> build;
  LoadFailure failure;
  std::int32_t bitCount;  // BitCount after the refusal
};

BmpBuilder Picture24(std::int32_t width, std::int32_t height) {
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.pixels = EncodeRows(24, width, height, [](int x, int y) { return Scramble(x, y); });
  return bmp;
}

BmpBuilder Palette8(std::uint32_t entries, std::uint8_t index) {
  BmpBuilder bmp;
  bmp.width = 2;
  bmp.bitCount = 8;
  bmp.palette = std::vector<std::uint32_t>(entries, 0x123456);
  bmp.pixels = EncodeRows(8, 2, 1, [&](int x, int) { return x == 0 ? 0u : index; });
  return bmp;
}

BmpBuilder Masked16(std::vector<std::uint32_t> masks) {
  BmpBuilder bmp;
  bmp.bitCount = 16;
  bmp.compression = 3;
  bmp.masks = std::move(masks);
  bmp.pixels = EncodeRows(16, 1, 1, [](int, int) { return 0xFFFFu; });
  return bmp;
}

Bytes Edited(BmpBuilder bmp, const std::function<void(BmpBuilder&)>& edit) {
  edit(bmp);
  return bmp.Build();
}

Bytes Cut(Bytes bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// The builder pads up to bfOffBits; patching the field afterwards points the
// rows past the end of the file.
Bytes WithOffBits(Bytes bytes, std::uint32_t offBits) {
  for (int i = 0; i < 4; ++i) bytes[std::size_t(10 + i)] = std::uint8_t(offBits >> (8 * i));
  return bytes;
}

class BmpRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(BmpRefusalTest, RefusesWithoutPlanes) {
  const RefusalCase& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, c.build()), 0);
  EXPECT_EQ(picture.Failure, c.failure);
  EXPECT_EQ(picture.GetBitCount(), c.bitCount);
  ExpectNoPlanes(picture);
}

const RefusalCase kRefusals[] = {
    {"CoreHeader", [] { return Edited(Picture24(2, 2), [](auto& b) { b.biSize = 12; }); },
     LoadFailure::Unsupported, 0},
    {"V4Header", [] { return Edited(Picture24(2, 2), [](auto& b) { b.biSize = 108; }); },
     LoadFailure::Unsupported, 0},
    {"V5Header", [] { return Edited(Picture24(2, 2), [](auto& b) { b.biSize = 124; }); },
     LoadFailure::Unsupported, 0},
    {"TwoBits", [] { return Edited(Picture24(2, 2), [](auto& b) { b.bitCount = 2; }); },
     LoadFailure::Unsupported, 0},
    {"ZeroBits", [] { return Edited(Picture24(2, 2), [](auto& b) { b.bitCount = 0; }); },
     LoadFailure::Unsupported, 0},
    {"NonContiguousRedMask",
     [] {
       return Masked16({0x7C1F, 0x03E0, 0x001F}).Build();
     },
     LoadFailure::Damaged, 0},
    {"NonContiguousBlueMask",
     [] {
       return Masked16({0x7C00, 0x03E0, 0x0011}).Build();
     },
     LoadFailure::Damaged, 0},
    {"ZeroHeight", [] { return Edited(Picture24(2, 1), [](auto& b) { b.height = 0; }); },
     LoadFailure::Damaged, 0},
    {"NegativeWidth", [] { return Edited(Picture24(2, 2), [](auto& b) { b.width = -4; }); },
     LoadFailure::Damaged, 0},
    {"HeightWithoutMagnitude",
     [] { return Edited(Picture24(1, 1), [](auto& b) { b.height = INT32_MIN; }); },
     LoadFailure::Damaged, 0},
    {"EndsInFileHeader", [] { return Cut(Picture24(1, 1).Build(), 10); }, LoadFailure::Damaged, 0},
    {"EndsInInfoHeader", [] { return Cut(Picture24(1, 1).Build(), 40); }, LoadFailure::Damaged, 0},
    {"EndsInPalette", [] { return Cut(Palette8(16, 1).Build(), 54 + 4 * 3 + 2); },
     LoadFailure::Damaged, 0},
    {"EndsInMasks",
     [] {
       return Cut(Masked16({0xF800, 0x07E0, 0x001F}).Build(), 60);
     },
     LoadFailure::Damaged, 0},
    {"EndsInLastRow", [] { return Cut(Picture24(3, 4).Build(), 54 + 4 * 12 - 1); },
     LoadFailure::Damaged, 0},
    {"RowsBeyondTheEnd", [] { return WithOffBits(Picture24(3, 4).Build(), 1000); },
     LoadFailure::Damaged, 0},
    {"HugeClaimInTinyFile",
     [] { return Edited(Picture24(1, 1), [](auto& b) { b.width = b.height = 60000; }); },
     LoadFailure::Damaged, 0},
    {"LargestClaim",
     [] {
       return Edited(Picture24(1, 1), [](auto& b) {
         b.bitCount = 32;
         b.width = b.height = INT32_MAX;
       });
     },
     LoadFailure::Damaged, 0},
    {"PaletteCountBeyondFile",
     [] { return Edited(Palette8(2, 1), [](auto& b) { b.biClrUsed = 0x40000000; }); },
     LoadFailure::Damaged, 0},
    {"RowsOverlapPalette", [] { return Edited(Palette8(2, 1), [](auto& b) { b.bfOffBits = 54; }); },
     LoadFailure::Damaged, 0},
    {"RowsOverlapHeader", [] { return Edited(Picture24(1, 1), [](auto& b) { b.bfOffBits = 50; }); },
     LoadFailure::Damaged, 0},
    {"RowsOverlapMasks",
     [] {
       return Edited(Masked16({0xF800, 0x07E0, 0x001F}), [](auto& b) { b.bfOffBits = 62; });
     },
     LoadFailure::Damaged, 0},
};

INSTANTIATE_TEST_SUITE_P(Headers, BmpRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

// A read that delivers less than the file's measured length promised (the
// file shrank after it was measured, or a read failed) refuses the file:
// nothing may be decoded from bytes no read filled.
struct ShortReadCase {
  const char* name;
  std::function<Bytes()> build;
  std::size_t delivered;  // bytes the reads deliver before they stop
};

class BmpShortReadTest : public testing::TestWithParam<ShortReadCase> {};

TEST_P(BmpShortReadTest, RefusesAsDamaged) {
  const ShortReadCase& c = GetParam();
  const Bytes bytes = c.build();
  ASSERT_LT(c.delivered, bytes.size());
  for (const ReadFault fault : {ReadFault::EndOfFile, ReadFault::Error}) {
    const Stream stream = ShortStream(bytes, c.delivered, fault);
    KRgb picture;
    EXPECT_EQ(picture.ReadBmp(stream.get()), 0) << int(fault);
    EXPECT_EQ(picture.Failure, LoadFailure::Damaged) << int(fault);
  }
  // The same bytes, delivered whole, load.
  const Stream whole = ShortStream(bytes, bytes.size(), ReadFault::Error);
  KRgb picture;
  EXPECT_EQ(picture.ReadBmp(whole.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BmpShortReadTest,
    testing::Values(
        ShortReadCase{"InHeaderSizeField", [] { return Picture24(3, 4).Build(); }, 16},
        ShortReadCase{"InInfoHeader", [] { return Picture24(3, 4).Build(); }, 30},
        ShortReadCase{"InPalette", [] { return Palette8(16, 1).Build(); }, 54 + 4 * 5 + 1},
        ShortReadCase{"InMasks",
                      [] {
                        return Masked16({0xF800, 0x07E0, 0x001F}).Build();
                      },
                      60},
        ShortReadCase{"InFirstRow", [] { return Picture24(3, 4).Build(); }, 54 + 5},
        ShortReadCase{"InLastRow", [] { return Picture24(3, 4).Build(); }, 54 + 3 * 12 + 11},
        ShortReadCase{"InPaletteRow",
                      [] {
                        BmpBuilder bmp = Palette8(2, 1);
                        bmp.height = 2;
                        bmp.pixels = EncodeRows(8, 2, 2, [](int x, int) { return unsigned(x); });
                        return bmp.Build();
                      },
                      54 + 8 + 4 + 2}),
    [](const testing::TestParamInfo<ShortReadCase>& info) { return std::string(info.param.name); });

// A palette index with no entry refuses the file once the planes exist.
struct IndexCase {
  const char* name;
  std::uint16_t bitCount;
  std::uint32_t entries;
  std::uint32_t index;
};

class BmpPaletteIndexTest : public testing::TestWithParam<IndexCase> {};

TEST_P(BmpPaletteIndexTest, IndexWithoutEntryIsRefused) {
  const IndexCase& c = GetParam();
  BmpBuilder bmp;
  bmp.width = 3;
  bmp.height = 2;
  bmp.bitCount = c.bitCount;
  bmp.palette = std::vector<std::uint32_t>(c.entries, 0xFFFFFF);
  // The bad index sits in the last pixel of the last row read.
  bmp.pixels =
      EncodeRows(c.bitCount, 3, 2, [&](int x, int y) { return x == 2 && y == 0 ? c.index : 0u; });
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, bmp.Build()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::Damaged);

  // The same file with the index one below the palette's end loads.
  bmp.pixels = EncodeRows(c.bitCount, 3, 2, [&](int, int) { return c.entries - 1; });
  EXPECT_EQ(LoadBytes(picture, bmp.Build()), 1);
}

INSTANTIATE_TEST_SUITE_P(Palettes, BmpPaletteIndexTest,
                         testing::Values(IndexCase{"OneBitOneEntry", 1, 1, 1},
                                         IndexCase{"FourBitsTwoEntries", 4, 2, 5},
                                         IndexCase{"EightBitsSixteenEntries", 8, 16, 200}),
                         [](const testing::TestParamInfo<IndexCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(BmpReaderTest, RunLengthFilesAreRefusedWithoutPlanes) {
  for (const std::uint16_t bitCount : {4, 8}) {
    BmpBuilder bmp;
    bmp.width = 5;
    bmp.height = -3;
    bmp.bitCount = bitCount;
    bmp.compression = bitCount == 4 ? 2 : 1;
    bmp.palette = {0x000000, 0xFFFFFF};
    bmp.pixels = {0, 1};  // end of line: no real run-length data is needed
    KRgb picture;
    EXPECT_EQ(LoadBytes(picture, bmp.Build()), 0);
    EXPECT_EQ(picture.Failure, LoadFailure::Compressed);
    EXPECT_EQ(picture.GetBitCount(), bitCount);
    EXPECT_EQ(picture.Width, 5);
    EXPECT_EQ(picture.Height, 3);
    ExpectNoPlanes(picture);
  }
}

TEST(BmpReaderTest, CompressionIsIgnoredAtOneAndTwentyFourBits) {
  for (const auto& [bitCount, compression] : {std::pair<int, int>{1, 1}, {24, 3}}) {
    BmpBuilder bmp;
    bmp.width = 9;
    bmp.height = 2;
    bmp.bitCount = std::uint16_t(bitCount);
    bmp.compression = std::uint32_t(compression);
    if (bitCount == 1) bmp.palette = FullPalette(1);
    bmp.pixels =
        EncodeRows(bitCount, 9, 2, [&](int x, int y) { return StoredValue(bitCount, x, y); });
    KRgb picture;
    ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1) << bitCount;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 9; ++x) EXPECT_EQ(PixelAt(picture, x, y), ExpectedColor(bitCount, x, y));
  }
}

TEST(BmpReaderTest, PaletteIsReadFromTheHeaderEndAndRowsFromTheOffset) {
  // Two entries, then a gap that looks like more entries, then the rows.
  BmpBuilder bmp;
  bmp.width = 2;
  bmp.bitCount = 8;
  bmp.palette = {0x102030, 0x405060};
  bmp.gap = {0xFF, 0xFF, 0xFF, 0, 0xEE, 0xEE, 0xEE, 0};
  bmp.pixels = EncodeRows(8, 2, 1, [](int x, int) { return std::uint32_t(1 - x); });
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(PixelAt(picture, 0, 0), 0x405060u);
  EXPECT_EQ(PixelAt(picture, 1, 0), 0x102030u);
}

TEST(BmpReaderTest, PaletteLongerThanTheDepthAddresses) {
  BmpBuilder bmp;
  bmp.width = 2;
  bmp.bitCount = 1;
  bmp.palette = {0x000001, 0x000002, 0x000003};
  bmp.pixels = EncodeRows(1, 2, 1, [](int x, int) { return std::uint32_t(x); });
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(PixelAt(picture, 0, 0), 0x000001u);
  EXPECT_EQ(PixelAt(picture, 1, 0), 0x000002u);
}

TEST(BmpReaderTest, FieldsTheReaderDoesNotUseMayHoldAnything) {
  // biClrUsed at 24 bits reads no palette; biSizeImage, biPlanes and bfSize
  // are replaced or ignored.
  BmpBuilder bmp = Picture24(3, 2);
  bmp.biClrUsed = 256;
  bmp.biSizeImage = 0xFFFFFFFF;
  bmp.biPlanes = 7;
  bmp.bfSize = 1;
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(PixelAt(picture, 2, 1), Scramble(2, 1) & 0xFFFFFF);
  bmp.biSizeImage = 0;
  ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(PixelAt(picture, 0, 0), Scramble(0, 0) & 0xFFFFFF);
}

TEST(BmpReaderTest, ZeroWidthReadsRowsButHoldsNoPixels) {
  BmpBuilder bmp;
  bmp.width = 0;
  bmp.height = 3;
  bmp.pixels = Bytes(12, 0xAB);  // three rows of the minimum 4 bytes
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(picture.Width, 0);
  EXPECT_EQ(picture.Height, 3);
  // The rows must be present: one byte less is a truncated file.
  bmp.pixels.pop_back();
  EXPECT_EQ(LoadBytes(picture, bmp.Build()), 0);
}

TEST(BmpReaderTest, PictureBeyondTheSignedRangeIsRefusedUnread) {
  // A sparse file really long enough for its 1-bit rows: 65536 x 32769 is
  // more pixels than the program counts in signed 32 bits.
  BmpBuilder bmp;
  bmp.width = 65536;
  bmp.height = 32769;
  bmp.bitCount = 1;
  bmp.palette = {0, 0xFFFFFF};
  const Bytes header = bmp.Build();
  const TempDir dir;
  const std::string path = dir.File("big.bmp");
  WriteFile(path, header);
  std::filesystem::resize_file(path, header.size() + std::uint64_t{8192} * 32769);
  KRgb picture;
  EXPECT_EQ(picture.Load(path.c_str()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::Unsupported);
  ExpectNoPlanes(picture);
}

TEST(BmpReaderTest, RunLengthStandLeavesPlanesAlone) {
  KRgb picture;
  picture.Width = 2;
  picture.Height = 1;
  picture.Red = KRgb::AllocPlane(2, 1);
  picture.Green = KRgb::AllocPlane(2, 1);
  picture.Blue = KRgb::AllocPlane(2, 1);
  BmpFileHeader fh;
  BmpInfoHeader ih;
  const std::uint32_t masks[3] = {0, 0, 0};
  EXPECT_EQ(picture.ReadBmpRle8(fh, ih, nullptr, 0, masks, nullptr), 0);
  EXPECT_EQ(picture.ReadBmpRle4(fh, ih, nullptr, 0, masks, nullptr), 0);
  for (int x = 0; x < 2; ++x) EXPECT_EQ(PixelAt(picture, x, 0), 0u);
}

TEST(BmpReaderTest, DecoderRowsFollowTheWidthNotBiSizeImage) {
  // Called directly: rows are RowLength(Width, 24) = 8 bytes whatever
  // biSizeImage claims, and a picture without rows is refused.
  KRgb picture;
  picture.Width = 2;
  picture.Height = 1;
  picture.Red = KRgb::AllocPlane(2, 1);
  picture.Green = KRgb::AllocPlane(2, 1);
  picture.Blue = KRgb::AllocPlane(2, 1);
  BmpFileHeader fh;
  BmpInfoHeader ih;
  ih.biHeight = 1;
  const std::uint32_t masks[3] = {0, 0, 0};
  Bytes row(8, 0x77);
  row[3] = 0x10;  // first byte of pixel 1, which a 4-byte row would not hold
  for (const std::uint32_t sizeImage : {4u, 0u, 0xFFFFFFFFu}) {
    const Stream stream = ShortStream(row, row.size(), ReadFault::Error);
    ih.biSizeImage = sizeImage;
    EXPECT_EQ(picture.ReadBmp24(fh, ih, nullptr, 0, masks, stream.get()), 1) << sizeImage;
    EXPECT_EQ(PixelAt(picture, 1, 0), 0x777710u) << sizeImage;
  }
  picture.Height = 0;
  const Stream stream = ShortStream(row, row.size(), ReadFault::Error);
  EXPECT_EQ(picture.ReadBmp24(fh, ih, nullptr, 0, masks, stream.get()), 0);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::BmpDecoderArguments);
  picture.Height = 1;
}

struct Int32Case {
  const char* name;
  std::uint8_t bytes[4];
  std::int32_t value;
};

class ReadInt32Test : public testing::TestWithParam<Int32Case> {};

TEST_P(ReadInt32Test, LittleEndianTwosComplement) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(GetParam().bytes, 1, 4, file), 4u);
  std::rewind(file);
  EXPECT_EQ(ReadInt32(file), GetParam().value);
  EXPECT_FALSE(std::feof(file));
  // Nothing is left: the next read reports the end of the file.
  EXPECT_EQ(ReadInt32(file), 0);
  EXPECT_TRUE(std::feof(file));
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReadInt32Test,
    testing::Values(
        Int32Case{"MinusOne", {0xFF, 0xFF, 0xFF, 0xFF}, -1},
        Int32Case{"MinusTwo", {0xFE, 0xFF, 0xFF, 0xFF}, -2},
        Int32Case{"Minimum", {0x00, 0x00, 0x00, 0x80}, std::numeric_limits<std::int32_t>::min()},
        Int32Case{"Maximum", {0xFF, 0xFF, 0xFF, 0x7F}, std::numeric_limits<std::int32_t>::max()},
        Int32Case{"Sixteen", {0x10, 0x00, 0x00, 0x00}, 16},
        Int32Case{"EveryByteCounts", {0x04, 0x03, 0x02, 0x01}, 0x01020304}),
    [](const testing::TestParamInfo<Int32Case>& info) { return std::string(info.param.name); });

struct MaskBitsCase {
  const char* name;
  std::uint32_t mask;
  int count;
  int lowest;
  int highest;
  int contiguous;
};

class MaskHelperTest : public testing::TestWithParam<MaskBitsCase> {};

TEST_P(MaskHelperTest, Answers) {
  const MaskBitsCase& c = GetParam();
  EXPECT_EQ(CountBits(c.mask), c.count);
  EXPECT_EQ(LowestBit(c.mask), c.lowest);
  EXPECT_EQ(HighestBit(c.mask), c.highest);
  EXPECT_EQ(IsContiguousMask(c.mask), c.contiguous);
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskHelperTest,
                         testing::Values(MaskBitsCase{"Zero", 0, 0, 255, 255, 1},
                                         MaskBitsCase{"BitZero", 1, 1, 0, 0, 1},
                                         MaskBitsCase{"TopBit", 0x80000000, 1, 31, 31, 1},
                                         MaskBitsCase{"AllBits", 0xFFFFFFFF, 32, 0, 31, 1},
                                         MaskBitsCase{"Run", 0x0F0, 4, 4, 7, 1},
                                         MaskBitsCase{"TwoApart", 0x101, 2, 0, 8, 0},
                                         MaskBitsCase{"HoleInRun", 0x7C1F, 10, 0, 14, 0},
                                         MaskBitsCase{"TopRun", 0xFF000000, 8, 24, 31, 1}),
                         [](const testing::TestParamInfo<MaskBitsCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
