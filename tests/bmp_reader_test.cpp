/*
 * Exercises the BMP reader from several sides. Files made with BmpBuilder and EncodeRows go
 * through LoadBytes and must come back pixel by pixel, compared with colours worked out separately
 * from the stored values. Malformed files must be refused with the expected check and, in the main
 * refusal table, also the expected LoadFailure, bit count and null planes. CheckBmpHeaders is
 * driven directly on hand-filled headers and a claimed file length, which pins down the order of
 * its checks and the row length, palette size and mask placement it hands to the decoders.
 * ShortStream feeds reads that stop early, the small helpers are checked on their own, and a last
 * pair of tables covers other header sizes, the Extras notes and run-length data, accepted and
 * damaged.
 */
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
  // Red is i, green 255 − i and blue 7i, each cut to a byte: i = 1 gives 0x01FE07 and i = 2 gives
  // 0x02FD0E, so an index read off by one changes all three channels.
  return (i & 0xFF) << 16 | ((255 - i) & 0xFF) << 8 | ((i * 7) & 0xFF);
}

std::vector<std::uint32_t> FullPalette(int bitCount) {
  std::vector<std::uint32_t> palette;
  // 2^bitCount entries, e.g. 256 at 8 bits, so the palette is complete when biClrUsed is 0.
  for (std::uint32_t i = 0; i < (1u << bitCount); ++i) palette.push_back(PaletteColor(i));
  return palette;
}

std::uint32_t Scramble(int x, int y) {
  // Two odd multipliers spread x and y + 1 over all 32 bits; the + 1 keeps row 0 from reducing to
  // the x term alone.
  return std::uint32_t(x) * 0x9E3779B1u ^ std::uint32_t(y + 1) * 0x85EBCA77u;
}

// What EncodeRows is given for pixel (x, y) at each depth, and the colour the
// reader must make of it with a full palette or the default masks.
std::uint32_t StoredValue(int bitCount, int x, int y) {
  // Palette indexes cycle within the depth's range: at 4 bits pixel (2, 1) stores (10 + 3 + 1) mod
  // 16 = 14, and at 1 bit the index is (x + y + 1) mod 2, so it alternates along each row.
  if (bitCount <= 8) return std::uint32_t(5 * x + 3 * y + 1) % (1u << bitCount);
  return Scramble(x, y);
}

std::uint32_t ExpectedColor(int bitCount, int x, int y) {
  const std::uint32_t v = StoredValue(bitCount, x, y);
  switch (bitCount) {
    case 16:  // 5-5-5, each channel in the top bits of its byte, low bits 0
      // Example: v = 0x7FFF gives 31 in each field and 0xF8F8F8, while bit 15 is never read.
      return ((v >> 10) & 31) << 19 | ((v >> 5) & 31) << 11 | (v & 31) << 3;
    case 24:
    case 32:
      // The fourth byte of a 32-bit value is dropped, matching the default masks.
      return v & 0xFFFFFF;
    default:
      return PaletteColor(v);
  }
}

// A refused file must leave every plane null, so nothing can read pixels from it.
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
  // A negative height asks for a top-down file; the reader must still report a height of 3, and
  // EncodeRows is told the order so the rows are laid out to match.
  const auto [bitCount, width, topDown] = GetParam();
  const int height = 3;
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = topDown ? -height : height;
  bmp.bitCount = std::uint16_t(bitCount);
  // Only depths up to 8 carry a palette; biClrUsed 0 makes the reader take the entry count from
  // the depth.
  if (bitCount <= 8) {
    bmp.palette = FullPalette(bitCount);
    bmp.biClrUsed = 0;
  }
  bmp.pixels = EncodeRows(
      bitCount, width, height, [&](int x, int y) { return StoredValue(bitCount, x, y); }, topDown);

  KRgb picture;
  // ASSERT, so a refused file stops here instead of running the pixel loop over missing planes.
  ASSERT_EQ(LoadBytes(picture, bmp.Build()), 1);
  EXPECT_EQ(picture.Failure, LoadFailure::None);
  EXPECT_EQ(picture.Width, width);
  EXPECT_EQ(picture.Height, height);
  // GetBitCount must report the depth the file was written in.
  EXPECT_EQ(picture.GetBitCount(), bitCount);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(PixelAt(picture, x, y), ExpectedColor(bitCount, x, y)) << x << "," << y;
}

// 7 depths by 9 widths by 2 row orders give 126 cases. The widths straddle byte, 32-bit word and
// row-padding edges: at 1 bit, width 33 needs 5 bytes padded to 8, and width 8 fills exactly one
// byte.
INSTANTIATE_TEST_SUITE_P(DepthsAndWidths, BmpRoundTripTest,
                         testing::Combine(testing::Values(1, 2, 4, 8, 16, 24, 32),
                                          testing::Values(1, 2, 3, 7, 8, 9, 31, 32, 33),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<RoundTrip>& info) {
                           // Names such as Bits4_Width33_TopDown use only letters, digits and
                           // underscores, as gtest requires of parameter names.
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
  // The stored 16- or 32-bit value of the single pixel.
  std::uint32_t pixel;
  // The 0xRRGGBB colour the reader must make of it.
  std::uint32_t expected;
};

class BmpMaskTest : public testing::TestWithParam<MaskCase> {};

// A 1 x 1 picture at the case's depth, so only the masks decide the colour.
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

// Each channel's bits are shifted so its highest bit lands in bit 7: under 5-6-5 masks, 0xFFFF
// gives red 31 << 3 = 0xF8, green 63 << 2 = 0xFC and blue 0xF8, and green value 1 gives 4. A
// one-bit blue mask turns bit 0 into 0x80, a zero mask gives 0, and masks above bit 23 still give
// their top 8 bits. With compression 4, masks red 0xFF00, green 0xFF and blue 0xFF0000 read
// 0x00AABBCC as 0xBBCCAA.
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
        // After a 40-byte header any compression but 6 means three masks.
        MaskCase{"OtherCompressionReadsMasks",
                 32,
                 4,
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
  LoadCheck check;        // the check that refuses it
};

// A valid 24-bit picture of the given size with Scramble pixels, the base that most refusal cases
// edit one field at a time.
BmpBuilder Picture24(std::int32_t width, std::int32_t height) {
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.pixels = EncodeRows(24, width, height, [](int x, int y) { return Scramble(x, y); });
  return bmp;
}

// A 2 x 1 8-bit picture whose `entries` palette entries share one colour; pixel 0 uses index 0 and
// pixel 1 uses `index`, so an index at or past the entry count points outside the palette.
BmpBuilder Palette8(std::uint32_t entries, std::uint8_t index) {
  BmpBuilder bmp;
  bmp.width = 2;
  bmp.bitCount = 8;
  bmp.palette = std::vector<std::uint32_t>(entries, 0x123456);
  bmp.pixels = EncodeRows(8, 2, 1, [&](int x, int) { return x == 0 ? 0u : index; });
  return bmp;
}

// A 1 x 1 16-bit picture with compression 3 and the given masks written in the file; its all-ones
// pixel touches every mask bit.
BmpBuilder Masked16(std::vector<std::uint32_t> masks) {
  BmpBuilder bmp;
  bmp.bitCount = 16;
  bmp.compression = 3;
  bmp.masks = std::move(masks);
  bmp.pixels = EncodeRows(16, 1, 1, [](int, int) { return 0xFFFFu; });
  return bmp;
}

// The builder arrives by value, so each case edits its own copy before building.
Bytes Edited(BmpBuilder bmp, const std::function<void(BmpBuilder&)>& edit) {
  edit(bmp);
  return bmp.Build();
}

// Truncates the built file to `length` bytes, so it ends inside whichever part holds that offset.
Bytes Cut(Bytes bytes, std::size_t length) {
  bytes.resize(length);
  return bytes;
}

// The builder pads up to bfOffBits; patching the field afterwards points the
// rows past the end of the file.
Bytes WithOffBits(Bytes bytes, std::uint32_t offBits) {
  // bfOffBits is the little-endian 32-bit field at offset 10 of the 14-byte file header, after the
  // signature, bfSize and the two reserved words.
  for (int i = 0; i < 4; ++i) bytes[std::size_t(10 + i)] = std::uint8_t(offBits >> (8 * i));
  return bytes;
}

class BmpRefusalTest : public testing::TestWithParam<RefusalCase> {};

// Whatever refuses the file, LoadBytes returns 0 and the picture keeps the failure class, check
// and bit count the case lists, with no planes.
TEST_P(BmpRefusalTest, RefusesWithoutPlanes) {
  const RefusalCase& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, c.build()), 0);
  EXPECT_EQ(picture.Failure, c.failure);
  EXPECT_EQ(picture.FailedCheck, c.check) << DescribeLoadCheck(picture.FailedCheck);
  EXPECT_EQ(picture.GetBitCount(), c.bitCount);
  ExpectNoPlanes(picture);
}

// Worked lengths: 24-bit rows of width 3 are 9 bytes padded to 12, so Picture24(3, 4) ends at 54 +
// 48, and EndsInLastRow stops one byte short of that. Palette8(16, 1) has its palette at 54 to
// 118, so cutting at 54 + 14 ends inside the fourth entry. Palette8(2, 1) has its palette at 54 to
// 62, so rows at 54 overlap it, and rows at 50 overlap the 40-byte header that ends at 54.
const RefusalCase kRefusals[] = {
    {"HeaderSize65", [] { return Edited(Picture24(2, 2), [](auto& b) { b.biSize = 65; }); },
     LoadFailure::Unsupported, 0, LoadCheck::BmpHeaderSize},
    {"HeaderSize100", [] { return Edited(Picture24(2, 2), [](auto& b) { b.biSize = 100; }); },
     LoadFailure::Unsupported, 0, LoadCheck::BmpHeaderSize},
    {"HeaderSize128", [] { return Edited(Picture24(2, 2), [](auto& b) { b.biSize = 128; }); },
     LoadFailure::Unsupported, 0, LoadCheck::BmpHeaderSize},
    {"ThreeBits", [] { return Edited(Picture24(2, 2), [](auto& b) { b.bitCount = 3; }); },
     LoadFailure::Unsupported, 0, LoadCheck::BmpDepth},
    {"ZeroBits", [] { return Edited(Picture24(2, 2), [](auto& b) { b.bitCount = 0; }); },
     LoadFailure::Unsupported, 0, LoadCheck::BmpDepth},
    {"NonContiguousRedMask",
     [] {
       // Bits 0 to 4 and 10 to 14 with a gap between, so the red mask is not one run.
       return Masked16({0x7C1F, 0x03E0, 0x001F}).Build();
     },
     LoadFailure::Damaged, 0, LoadCheck::BmpMaskNotContiguous},
    {"NonContiguousBlueMask",
     [] {
       // Bits 0 and 4 are set with bits 1 to 3 clear.
       return Masked16({0x7C00, 0x03E0, 0x0011}).Build();
     },
     LoadFailure::Damaged, 0, LoadCheck::BmpMaskNotContiguous},
    {"ZeroHeight", [] { return Edited(Picture24(2, 1), [](auto& b) { b.height = 0; }); },
     LoadFailure::Damaged, 0, LoadCheck::BmpZeroHeight},
    {"NegativeWidth", [] { return Edited(Picture24(2, 2), [](auto& b) { b.width = -4; }); },
     LoadFailure::Damaged, 0, LoadCheck::BmpNegativeWidth},
    {"HeightWithoutMagnitude",
     [] { return Edited(Picture24(1, 1), [](auto& b) { b.height = INT32_MIN; }); },
     LoadFailure::Damaged, 0, LoadCheck::BmpHeightWithoutMagnitude},
    {"EndsInFileHeader", [] { return Cut(Picture24(1, 1).Build(), 10); }, LoadFailure::Damaged, 0,
     LoadCheck::BmpFileHeaderCut},
    {"EndsInInfoHeader", [] { return Cut(Picture24(1, 1).Build(), 40); }, LoadFailure::Damaged, 0,
     LoadCheck::BmpInfoHeaderCut},
    {"EndsInPalette", [] { return Cut(Palette8(16, 1).Build(), 54 + 4 * 3 + 2); },
     LoadFailure::Damaged, 0, LoadCheck::BmpTableBeyondFile},
    {"EndsInMasks",
     [] {
       // The masks fill bytes 54 to 66, so a 60-byte file ends halfway through the second mask.
       return Cut(Masked16({0xF800, 0x07E0, 0x001F}).Build(), 60);
     },
     LoadFailure::Damaged, 0, LoadCheck::BmpTableBeyondFile},
    {"EndsInLastRow", [] { return Cut(Picture24(3, 4).Build(), 54 + 4 * 12 - 1); },
     LoadFailure::Damaged, 0, LoadCheck::BmpRowsBeyondFile},
    {"RowsBeyondTheEnd", [] { return WithOffBits(Picture24(3, 4).Build(), 1000); },
     LoadFailure::Damaged, 0, LoadCheck::BmpRowsBeyondFile},
    {"HugeClaimInTinyFile",
     [] { return Edited(Picture24(1, 1), [](auto& b) { b.width = b.height = 60000; }); },
     LoadFailure::Damaged, 0, LoadCheck::BmpRowsBeyondFile},
    {"LargestClaim",
     [] {
       // INT32_MAX squared pixels is also too many for the signed pixel count, yet the expected
       // check is BmpRowsBeyondFile: the file length is judged before the pixel count.
       return Edited(Picture24(1, 1), [](auto& b) {
         b.bitCount = 32;
         b.width = b.height = INT32_MAX;
       });
     },
     LoadFailure::Damaged, 0, LoadCheck::BmpRowsBeyondFile},
    {"PaletteCountBeyondFile",
     [] { return Edited(Palette8(2, 1), [](auto& b) { b.biClrUsed = 0x40000000; }); },
     LoadFailure::Damaged, 0, LoadCheck::BmpTableBeyondFile},
    {"RowsOverlapPalette", [] { return Edited(Palette8(2, 1), [](auto& b) { b.bfOffBits = 54; }); },
     LoadFailure::Damaged, 0, LoadCheck::BmpRowsOverlapTable},
    {"RowsOverlapHeader", [] { return Edited(Picture24(1, 1), [](auto& b) { b.bfOffBits = 50; }); },
     LoadFailure::Damaged, 0, LoadCheck::BmpRowsOverlapTable},
    {"RowsOverlapMasks",
     [] {
       // Offset 62 falls inside the masks at 54 to 66.
       return Edited(Masked16({0xF800, 0x07E0, 0x001F}), [](auto& b) { b.bfOffBits = 62; });
     },
     LoadFailure::Damaged, 0, LoadCheck::BmpRowsOverlapTable},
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

// Both kinds of early stop, a plain end of file and a read error, must be refused the same way.
TEST_P(BmpShortReadTest, RefusesAsDamaged) {
  const ShortReadCase& c = GetParam();
  const Bytes bytes = c.build();
  // Guards the case itself: a delivered count as long as the file would not be a short read.
  ASSERT_LT(c.delivered, bytes.size());
  for (const ReadFault fault : {ReadFault::EndOfFile, ReadFault::Error}) {
    const Stream stream = ShortStream(bytes, c.delivered, fault);
    KRgb picture;
    EXPECT_EQ(picture.ReadBmp(stream.get()), 0) << int(fault);
    EXPECT_EQ(picture.Failure, LoadFailure::Damaged) << int(fault);
    EXPECT_EQ(picture.FailedCheck, LoadCheck::ShortRead) << DescribeLoadCheck(picture.FailedCheck);
  }
  // The same bytes, delivered whole, load.
  const Stream whole = ShortStream(bytes, bytes.size(), ReadFault::Error);
  KRgb picture;
  EXPECT_EQ(picture.ReadBmp(whole.get()), 1);
}

// Where each stop falls: bytes 14 to 17 hold biSize, so 16 is inside it, and 54 + 20 + 1 is one
// byte into the sixth palette entry. 60 is inside the masks at 54 to 66. With 12-byte rows, 54 +
// 36 + 11 leaves out the last byte of the fourth row. In InPaletteRow the palette ends at 62 and
// rows are 4 bytes, so 54 + 8 + 4 + 2 is two bytes into the second row.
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
                        // Two rows of indexes 0 and 1, both within the two-entry palette, so only
                        // the short read can refuse the file.
                        bmp.pixels = EncodeRows(8, 2, 2, [](int x, int) { return unsigned(x); });
                        return bmp.Build();
                      },
                      54 + 8 + 4 + 2}),
    [](const testing::TestParamInfo<ShortReadCase>& info) { return std::string(info.param.name); });

// The header check alone, on header values and a file length: which check
// refuses, in which order, and what an accepted header gives the decoders.
struct HeaderCheckCase {
  const char* name;
  std::function<void(BmpFileHeader&, BmpInfoHeader&)> edit;
  // The length the header is judged against, as if measured from the file.
  std::uint64_t fileLength;
  LoadCheck check;
  std::uint32_t rowLength = 0;  // when accepted
  std::uint32_t paletteEntries = 0;
  bool masksInFile = false;
};

class BmpHeaderCheckTest : public testing::TestWithParam<HeaderCheckCase> {};

TEST_P(BmpHeaderCheckTest, ChecksInOrder) {
  const HeaderCheckCase& c = GetParam();
  // A 3 x 2 picture at 24 bits, rows from offset 54: 54 + 2 * 12 bytes.
  BmpFileHeader fh;
  fh.bfType = 0x4D42;
  fh.bfOffBits = 54;
  BmpInfoHeader ih;
  ih.biSize = 40;
  ih.biWidth = 3;
  ih.biHeight = 2;
  ih.biBitCount = 24;
  c.edit(fh, ih);
  // Only header values and a length are passed and no bytes are read, so each case isolates one
  // check.
  const BmpLayout layout = CheckBmpHeaders(fh, ih, c.fileLength);
  EXPECT_EQ(layout.check, c.check) << DescribeLoadCheck(layout.check);
  // A refused header gives no layout worth comparing.
  if (c.check != LoadCheck::None) return;
  EXPECT_EQ(layout.width, ih.biWidth);
  EXPECT_EQ(layout.height, ih.biHeight < 0 ? -ih.biHeight : ih.biHeight);
  EXPECT_EQ(layout.rowLength, c.rowLength);
  // The data size is the padded row length times the row count, e.g. 12 × 2 = 24 for the default
  // picture.
  EXPECT_EQ(layout.dataBytes, c.rowLength * std::uint32_t(layout.height));
  EXPECT_EQ(layout.paletteEntries, c.paletteEntries);
  EXPECT_EQ(layout.masksInFile, c.masksInFile);
}

using Fh = BmpFileHeader;
using Ih = BmpInfoHeader;

// Accepted layouts worked out: 33 pixels at 1 bit need 5 bytes padded to 8, after a 2-entry
// palette at 54 to 62; 31 pixels at 32 bits take 124 bytes a row; 256 entries take 1024 bytes, and
// 3 pixels at 8 bits pad to 4; 16-bit masks fill 54 to 66, and 3 pixels take 6 bytes padded to 8.
// OffsetAndRowsWrap sets an offset whose sum with 24 row bytes passes 2^32, and it must still be
// refused.
const HeaderCheckCase kHeaderChecks[] = {
    {"Accepted", [](Fh&, Ih&) {}, 78, LoadCheck::None, 12, 0, false},
    {"TopDown", [](Fh&, Ih& ih) { ih.biHeight = -2; }, 78, LoadCheck::None, 12, 0, false},
    {"OneBitWidth33",
     [](Fh& fh, Ih& ih) {
       // A 1-bit palette with biClrUsed 0 has 2 entries, 8 bytes ending at 62.
       ih.biBitCount = 1;
       ih.biWidth = 33;
       fh.bfOffBits = 62;
     },
     62 + 16, LoadCheck::None, 8, 2, false},
    {"ThirtyTwoBitsWidth31", [](Fh&, Ih& ih) { ih.biBitCount = 32, ih.biWidth = 31; }, 54 + 248,
     LoadCheck::None, 124, 0, false},
    {"EightBitsEveryEntry",
     [](Fh& fh, Ih& ih) {
       // 256 entries of 4 bytes each, so the rows start at 1078.
       ih.biBitCount = 8;
       fh.bfOffBits = 54 + 1024;
     },
     54 + 1024 + 8, LoadCheck::None, 4, 256, false},
    {"EightBitsTwoEntries",
     [](Fh& fh, Ih& ih) {
       // biClrUsed 2 shrinks the palette to 8 bytes, which the offset 62 matches.
       ih.biBitCount = 8;
       ih.biClrUsed = 2;
       fh.bfOffBits = 62;
     },
     62 + 8, LoadCheck::None, 4, 2, false},
    {"MasksFollowTheHeader",
     [](Fh& fh, Ih& ih) {
       // Compression 3 after a 40-byte header puts three 4-byte masks at 54 and the rows at 66.
       ih.biBitCount = 16;
       ih.biCompression = 3;
       fh.bfOffBits = 66;
     },
     66 + 16, LoadCheck::None, 8, 0, true},
    {"RowsEndAtTheFileEnd", [](Fh&, Ih&) {}, 78, LoadCheck::None, 12, 0, false},
    // The file length is judged before the header size, the header size
    // before the rest of the length.
    {"FileHeaderCut", [](Fh&, Ih& ih) { ih.biSize = 12; }, 17, LoadCheck::BmpFileHeaderCut},
    // 18 bytes hold biSize: the file is judged on, here by its header size.
    {"FileHeaderWhole", [](Fh&, Ih& ih) { ih.biSize = 11; }, 18, LoadCheck::BmpHeaderSize},
    {"Signature", [](Fh& fh, Ih&) { fh.bfType = 0x4D43; }, 78, LoadCheck::BmpSignature},
    {"HeaderSizeOfShortFile", [](Fh&, Ih& ih) { ih.biSize = 11; }, 30, LoadCheck::BmpHeaderSize},
    {"InfoHeaderCut", [](Fh&, Ih&) {}, 53, LoadCheck::BmpInfoHeaderCut},
    {"Depth", [](Fh&, Ih& ih) { ih.biBitCount = 3; }, 78, LoadCheck::BmpDepth},
    {"NegativeWidth", [](Fh&, Ih& ih) { ih.biWidth = -1; }, 78, LoadCheck::BmpNegativeWidth},
    {"ZeroHeight", [](Fh&, Ih& ih) { ih.biHeight = 0; }, 78, LoadCheck::BmpZeroHeight},
    {"HeightWithoutMagnitude", [](Fh&, Ih& ih) { ih.biHeight = INT32_MIN; }, 78,
     LoadCheck::BmpHeightWithoutMagnitude},
    {"LargestPalette",
     [](Fh& fh, Ih& ih) {
       // 0xFFFFFFFF entries of 4 bytes far exceed 1000 bytes, and their byte count does not fit in
       // 32 bits.
       ih.biBitCount = 8;
       ih.biClrUsed = 0xFFFFFFFF;
       fh.bfOffBits = 0xFFFFFFFF;
     },
     1000, LoadCheck::BmpTableBeyondFile},
    {"MasksBeyondFile",
     [](Fh&, Ih& ih) {
       // The masks need bytes 54 to 66, but the file stops at 65.
       ih.biBitCount = 32;
       ih.biCompression = 3;
     },
     65, LoadCheck::BmpTableBeyondFile},
    {"RowsInsidePalette",
     [](Fh& fh, Ih& ih) {
       // Three 4-byte entries run from 54 to 66, and the rows claimed at 65 start inside them.
       ih.biBitCount = 4;
       ih.biClrUsed = 3;
       fh.bfOffBits = 65;
     },
     1000, LoadCheck::BmpRowsOverlapTable},
    // Top-down run-length data is refused before its rows are measured.
    {"RunLength",
     [](Fh& fh, Ih& ih) {
       // The length stops at the offset, so no row byte exists; had the rows been measured first,
       // the answer would be BmpRowsBeyondFile.
       ih.biBitCount = 8;
       ih.biHeight = -2;
       ih.biCompression = 1;
       fh.bfOffBits = 54 + 1024;
     },
     54 + 1024, LoadCheck::BmpRunLength},
    {"RowsOneByteBeyondFile", [](Fh&, Ih&) {}, 77, LoadCheck::BmpRowsBeyondFile},
    {"OffsetAndRowsWrap", [](Fh& fh, Ih&) { fh.bfOffBits = 0xFFFFFFFF; }, 78,
     LoadCheck::BmpRowsBeyondFile},
    {"LargestClaim",
     [](Fh&, Ih& ih) {
       // The rows alone would need far more than 2^40 bytes, so the length check refuses the file
       // before the pixel count does.
       ih.biBitCount = 32;
       ih.biWidth = ih.biHeight = INT32_MAX;
     },
     std::uint64_t{1} << 40, LoadCheck::BmpRowsBeyondFile},
    {"MorePixelsThanSigned32",
     [](Fh& fh, Ih& ih) {
       // 65536 × 32769 = 2^31 + 65536 pixels, past the signed 32-bit range, while the 8192-byte
       // rows fit easily in 2^40 bytes.
       ih.biBitCount = 1;
       ih.biWidth = 65536;
       ih.biHeight = 32769;
       fh.bfOffBits = 62;
     },
     std::uint64_t{1} << 40, LoadCheck::BmpTooLarge},
    // 2^31 - 1 pixels is the most a picture may have.
    {"LargestPixelCount",
     [](Fh& fh, Ih& ih) {
       // INT32_MAX pixels at 1 bit round up to 2^26 words of 4 bytes, 2^28 bytes for the row,
       // which the length holds exactly after the 8-byte palette.
       ih.biBitCount = 1;
       ih.biWidth = INT32_MAX;
       ih.biHeight = 1;
       fh.bfOffBits = 62;
     },
     62 + (std::uint64_t{1} << 28), LoadCheck::None, std::uint32_t{1} << 28, 2, false},
    {"OnePixelBeyondLargestCount",
     [](Fh& fh, Ih& ih) {
       // 65536 × 32768 = 2^31 pixels, one beyond the largest count. The next case fails for
       // another reason: 2^26 pixels at 32 bits make a row of 2^31 bits.
       ih.biBitCount = 1;
       ih.biWidth = 65536;
       ih.biHeight = 32768;
       fh.bfOffBits = 62;
     },
     std::uint64_t{1} << 40, LoadCheck::BmpTooLarge},
    {"RowBitsBeyondSigned32", [](Fh&, Ih& ih) { ih.biBitCount = 32, ih.biWidth = 1 << 26; },
     std::uint64_t{1} << 40, LoadCheck::BmpTooLarge},
};

INSTANTIATE_TEST_SUITE_P(Headers, BmpHeaderCheckTest, testing::ValuesIn(kHeaderChecks),
                         [](const testing::TestParamInfo<HeaderCheckCase>& info) {
                           return std::string(info.param.name);
                         });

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
  // The load returns 0 even though the bad index is the very last pixel read.
  EXPECT_EQ(LoadBytes(picture, bmp.Build()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::Damaged);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::BmpPaletteIndexMissing);

  // The same file with the index one below the palette's end loads.
  bmp.pixels = EncodeRows(c.bitCount, 3, 2, [&](int, int) { return c.entries - 1; });
  EXPECT_EQ(LoadBytes(picture, bmp.Build()), 1);
}

// Each index is past the palette but within the depth: index 1 with 1 entry at 1 bit, 5 with 2 at
// 4 bits, and 200 with 16 at 8 bits.
INSTANTIATE_TEST_SUITE_P(Palettes, BmpPaletteIndexTest,
                         testing::Values(IndexCase{"OneBitOneEntry", 1, 1, 1},
                                         IndexCase{"FourBitsTwoEntries", 4, 2, 5},
                                         IndexCase{"EightBitsSixteenEntries", 8, 16, 200}),
                         [](const testing::TestParamInfo<IndexCase>& info) {
                           return std::string(info.param.name);
                         });

// Top-down run-length files are refused as Compressed at both depths, yet the header fields are
// kept: the bit count, a width of 5 and a height of 3 as a magnitude. Bottom-up run-length files
// load, as the variant table shows.
TEST(BmpReaderTest, RunLengthFilesAreRefusedWithoutPlanes) {
  for (const std::uint16_t bitCount : {4, 8}) {
    BmpBuilder bmp;
    bmp.width = 5;
    bmp.height = -3;
    bmp.bitCount = bitCount;
    // Compression 2 goes with 4 bits and compression 1 with 8.
    bmp.compression = bitCount == 4 ? 2 : 1;
    bmp.palette = {0x000000, 0xFFFFFF};
    bmp.pixels = {0, 1};  // end of line: no real run-length data is needed
    KRgb picture;
    EXPECT_EQ(LoadBytes(picture, bmp.Build()), 0);
    EXPECT_EQ(picture.Failure, LoadFailure::Compressed);
    EXPECT_EQ(picture.FailedCheck, LoadCheck::BmpRunLength);
    EXPECT_EQ(picture.GetBitCount(), bitCount);
    EXPECT_EQ(picture.Width, 5);
    EXPECT_EQ(picture.Height, 3);
    ExpectNoPlanes(picture);
  }
}

// Compression values that mean nothing at these depths, 1 at 1 bit and 3 at 24 bits, are ignored,
// and the pixels are read as uncompressed.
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
  // The rows still start at bfOffBits, past these eight bytes; reading them from the palette's end
  // would take these bytes as indexes.
  bmp.gap = {0xFF, 0xFF, 0xFF, 0, 0xEE, 0xEE, 0xEE, 0};
  // Indexes run 1 then 0, so a swapped palette would show.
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
  // Three entries at 1 bit: indexes 0 and 1 still pick the first two, and the extra entry must not
  // shift where the rows begin.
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
  // A biSizeImage of 0 must load the same way.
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
  // Width 0 loads with Height 3 and no pixels to compare.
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
  // Only the header is written; resize_file extends the file with zero bytes to hold all 32769
  // rows of 8192 bytes. The length check therefore passes, and only the pixel count can refuse the
  // file, as Unsupported rather than Damaged.
  std::filesystem::resize_file(path, header.size() + std::uint64_t{8192} * 32769);
  KRgb picture;
  EXPECT_EQ(picture.Load(path.c_str()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::Unsupported);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::BmpTooLarge);
  ExpectNoPlanes(picture);
}

// ReadBmpRle8 and ReadBmpRle4, called directly with no palette, a zero count and no stream, must
// return 0, and the pixels must still read 0 afterwards.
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
  // 24-bit pixels are stored blue, green, red, so bytes 3 to 5 hold pixel 1 as 0x10, 0x77, 0x77,
  // giving 0x777710. A 4-byte row would end after byte 3.
  row[3] = 0x10;  // first byte of pixel 1, which a 4-byte row would not hold
  // Whatever biSizeImage says (too small, zero or too large), the 8-byte row derived from the
  // width is read.
  for (const std::uint32_t sizeImage : {4u, 0u, 0xFFFFFFFFu}) {
    const Stream stream = ShortStream(row, row.size(), ReadFault::Error);
    ih.biSizeImage = sizeImage;
    EXPECT_EQ(picture.ReadBmp24(fh, ih, nullptr, 0, masks, stream.get()), 1) << sizeImage;
    EXPECT_EQ(PixelAt(picture, 1, 0), 0x777710u) << sizeImage;
  }
  // Height 0 makes the direct call refuse with BmpDecoderArguments.
  picture.Height = 0;
  const Stream stream = ShortStream(row, row.size(), ReadFault::Error);
  EXPECT_EQ(picture.ReadBmp24(fh, ih, nullptr, 0, masks, stream.get()), 0);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::BmpDecoderArguments);
  // Restored to match the 2 x 1 planes allocated above.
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
  // Reading exactly 4 bytes does not set end of file; only the next attempt does.
  EXPECT_FALSE(std::feof(file));
  // Nothing is left: the next read reports the end of the file.
  EXPECT_EQ(ReadInt32(file), 0);
  EXPECT_TRUE(std::feof(file));
  std::fclose(file);
}

// Little-endian: the last byte is the most significant, so 00 00 00 80 is INT32_MIN and 04 03 02
// 01 is 0x01020304.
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
  // Index of the lowest set bit, 255 when no bit is set.
  int lowest;
  int highest;
  // 1 or 0, compared with IsContiguousMask's result.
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

// A zero mask counts as contiguous and reports 255 for both ends. 0x7C1F has bits 0 to 4 and 10 to
// 14, 10 bits in all, lowest 0 and highest 14, with a gap between.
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

// Every information header and compression the reader knows, each a small
// picture whose every pixel is checked, with what the reader notes beside
// the planes.
struct VariantCase {
  const char* name;
  std::function<BmpBuilder()> build;
  std::int32_t bitCount;
  std::function<std::uint32_t(int x, int y)> expected;  // 0xRRGGBB of a 3 x 2 picture
  // The notes the reader must make in Extras beside the planes.
  KRgb::SourceExtras extras;
};

// Index (x + 2y) mod 4 of a 3 x 2 picture, and its colour from FullPalette.
std::uint32_t SmallIndex(int x, int y) { return std::uint32_t(x + 2 * y) % 4; }
// The colour of SmallIndex in a FullPalette, e.g. (2, 1) gives index 0 and so 0x00FF00.
std::uint32_t SmallColour(int x, int y) { return PaletteColor(SmallIndex(x, y)); }
// A 24-bit-style colour per pixel, stored in 32 bits with `high` in the top byte.
std::uint32_t Rgb(int x, int y) { return 0x102030u * std::uint32_t(1 + x + 3 * y); }

// A 3 x 2 picture. Depths up to 8 get a 2-entry palette at 1 bit and a 4-entry one otherwise, with
// 1-bit indexes cut to their low bit. Deeper pictures get no pixels here, and callers that need
// them set their own.
BmpBuilder Small(std::uint16_t bitCount) {
  BmpBuilder bmp;
  bmp.width = 3;
  bmp.height = 2;
  bmp.bitCount = bitCount;
  if (bitCount <= 8) {
    bmp.palette = FullPalette(bitCount == 1 ? 1 : 2);
    bmp.pixels = EncodeRows(bitCount, 3, 2, [bitCount](int x, int y) {
      return bitCount == 1 ? SmallIndex(x, y) & 1 : SmallIndex(x, y);
    });
  }
  return bmp;
}

// A 3 x 2 picture at 32 bits: colour in the low three bytes, `alpha(x, y)`
// in the top one, with a version 5 header (or the given tail).
BmpBuilder Alpha32(std::function<std::uint32_t(int, int)> alpha, std::uint32_t compression,
                   Bytes tail) {
  // 3 x 2 at 32 bits, with Rgb in the low three bytes and alpha(x, y) in the top one; the tail,
  // such as ArgbTail, carries the header's masks and colour space.
  BmpBuilder bmp;
  bmp.width = 3;
  bmp.height = 2;
  bmp.bitCount = 32;
  bmp.compression = compression;
  bmp.headerTail = std::move(tail);
  bmp.pixels = EncodeRows(32, 3, 2, [alpha](int x, int y) { return alpha(x, y) << 24 | Rgb(x, y); });
  return bmp;
}

Bytes ArgbTail(std::uint32_t colourSpace = kSrgb, std::uint8_t calibration = 0) {
  // Masks red 0x00FF0000, green 0x0000FF00, blue 0x000000FF and alpha 0xFF000000, with the given
  // colour space and calibration byte.
  return V5Tail(0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, colourSpace, calibration);
}

BmpBuilder WithTail(BmpBuilder bmp, Bytes tail) {
  bmp.headerTail = std::move(tail);
  return bmp;
}

// Run-length data at 8 bits (compression 1) or 4 bits (compression 2) over a 4-entry palette; data
// holds the raw runs and escapes.
BmpBuilder RunLength(std::uint16_t bits, std::int32_t width, std::int32_t height, Bytes data) {
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.bitCount = bits;
  bmp.compression = bits == 8 ? 1 : 2;
  bmp.palette = FullPalette(2);
  bmp.pixels = std::move(data);
  return bmp;
}

// kNothing expects no note; each other constant expects the notes its name gives, compared field
// by field in the test.
constexpr KRgb::SourceExtras kNothing{};
constexpr KRgb::SourceExtras kTransparent{true, false, false, false};
constexpr KRgb::SourceExtras kProfile{false, true, false, false};
constexpr KRgb::SourceExtras kFiner{false, false, true, false};
constexpr KRgb::SourceExtras kRunLength{false, false, false, true};
constexpr KRgb::SourceExtras kRunLengthWithGaps{true, false, false, true};

// Run-length cases read bottom-up, so the first line in the data is y = 1. In RunLength8Complete,
// 3 then 1 paints that row with index 1 and 0 0 ends the line. Next, 0 3 is an absolute run of 2,
// 0, 3 padded to an even length, 0 0 ends the line and 0 1 ends the picture, giving y = 0 the
// indexes 2, 0, 3. In RunLength8Gaps, 0 2 1 0 moves one pixel right before a run of one index 3,
// and the rest stays black.
const VariantCase kVariants[] = {
    // A 12-byte header's palette has as many entries as fit before the rows.
    {"Os2CoreEightBits",
     [] {
       BmpBuilder bmp = Small(8);
       bmp.os2Core = true;
       return bmp;
     },
     8, SmallColour, kNothing},
    {"Os2CoreOneBit",
     [] {
       BmpBuilder bmp = Small(1);
       // At 1 bit only the low bit of SmallIndex is stored, so the expected colour uses index & 1.
       bmp.os2Core = true;
       return bmp;
     },
     1, [](int x, int y) { return PaletteColor(SmallIndex(x, y) & 1); }, kNothing},
    {"Os2CoreTwentyFourBits",
     [] {
       BmpBuilder bmp = Small(24);
       bmp.os2Core = true;
       // Small gives deeper pictures no pixels, so the rows are set here from Rgb.
       bmp.pixels = EncodeRows(24, 3, 2, Rgb);
       return bmp;
     },
     24, Rgb, kNothing},
    // A 16-byte OS/2 2.x header holds no colours-used field: all 16 entries.
    {"Os2v2SixteenByteHeader",
     [] {
       BmpBuilder bmp = Small(4);
       bmp.palette = FullPalette(4);
       bmp.headerBytes = 16;
       return bmp;
     },
     4, SmallColour, kNothing},
    // A 34-byte header holds half the colours-used field: not the field.
    {"Os2v2HalfAField",
     [] {
       BmpBuilder bmp = Small(4);
       bmp.palette = FullPalette(4);
       bmp.biClrUsed = 0x00010002;  // 2 entries, were the half read
       bmp.headerBytes = 34;
       return bmp;
     },
     4, SmallColour, kNothing},
    {"Os2v2SixtyFourByteHeader",
     [] {
       BmpBuilder bmp = Small(8);
       bmp.biClrUsed = 4;
       // At 64 bytes the header holds the colours-used field, and its value 4 matches the four
       // entries given.
       bmp.headerBytes = 64;
       return bmp;
     },
     8, SmallColour, kNothing},
    {"TwoBits", [] { return Small(2); }, 2, SmallColour, kNothing},
    {"FiftyTwoByteHeaderMasks",
     [] {
       BmpBuilder bmp = Small(16);
       bmp.compression = 3;
       bmp.headerTail = V5Tail(0xF800, 0x07E0, 0x001F, 0, 0);
       bmp.headerBytes = 52;
       // 0x0841 sets bits 11, 6 and 0, meaning red 1 and blue 1 in 5 bits and green 2 in 6. So n
       // times it gives red n, green 2n and blue n, all within their fields for n up to 5.
       bmp.pixels = EncodeRows(16, 3, 2, [](int x, int y) { return std::uint32_t(0x0841 * (x + 3 * y)); });
       return bmp;
     },
     16,
     [](int x, int y) {
       const std::uint32_t n = std::uint32_t(x + 3 * y);
       // Each field is moved to the top of its byte: red n << 3, green 2n << 2 and blue n << 3 all
       // equal 8n, so n = 5 gives 0x282828.
       return n << 19 | (2 * n) << 10 | n << 3;
     },
     kNothing},
    {"V4Header",
     [] {
       BmpBuilder bmp = WithTail(Small(24), ArgbTail());
       // With compression 0 the masks in the tail are not applied, and the pixels read as plain
       // 24-bit.
       bmp.headerBytes = 108;
       bmp.pixels = EncodeRows(24, 3, 2, Rgb);
       return bmp;
     },
     24, Rgb, kNothing},
    {"V5PaletteAfterTheHeader", [] { return WithTail(Small(8), ArgbTail()); }, 8, SmallColour,
     kNothing},
    // The usual output of image tools: bit fields with an alpha mask, every
    // alpha byte full or every one 0.
    {"V5OpaqueAlpha", [] { return Alpha32([](int, int) { return 0xFFu; }, 3, ArgbTail()); }, 32,
     Rgb, kNothing},
    {"V5ZeroAlphaIsNoAlpha", [] { return Alpha32([](int, int) { return 0u; }, 3, ArgbTail()); },
     32, Rgb, kNothing},
    {"V5HalfTransparent",
     [] { return Alpha32([](int x, int) { return x == 1 ? 0x80u : 0xFFu; }, 3, ArgbTail()); }, 32,
     Rgb, kTransparent},
    {"V5OneClearPixel",
     [] { return Alpha32([](int x, int y) { return x + y == 0 ? 0u : 0xFFu; }, 3, ArgbTail()); },
     32, Rgb, kTransparent},
    // A version 5 header's alpha mask counts with compression 3 only.
    {"V5WithoutCompressionHasNoAlpha",
     [] { return Alpha32([](int x, int) { return x == 1 ? 0x80u : 0xFFu; }, 0, ArgbTail()); }, 32,
     Rgb, kNothing},
    // After a 40-byte header, compression 6 reads a fourth mask at 66.
    {"FortyByteHeaderAlphaMask",
     [] {
       // Column 2 has alpha 0 and the rest 0xFF; this is not the all-zero case, so the picture is
       // noted as transparent.
       BmpBuilder bmp = Alpha32([](int x, int) { return x == 2 ? 0u : 0xFFu; }, 6, {});
       // The fourth mask, for alpha, follows the three colour masks.
       bmp.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
       return bmp;
     },
     32, Rgb, kTransparent},
    {"EmbeddedProfile", [] { return WithTail(Small(8), ArgbTail(0x4D424544)); }, 8, SmallColour,
     kProfile},
    {"LinkedProfile", [] { return WithTail(Small(8), ArgbTail(0x4C494E4B)); }, 8, SmallColour,
     kProfile},
    {"CalibratedWithGamma", [] { return WithTail(Small(8), ArgbTail(0, 1)); }, 8, SmallColour,
     kProfile},
    {"CalibratedWithoutValues", [] { return WithTail(Small(8), ArgbTail(0, 0)); }, 8,
     SmallColour, kNothing},
    {"UnknownColourSpace", [] { return WithTail(Small(8), ArgbTail(0x41424344)); }, 8,
     SmallColour, kProfile},
    {"WindowsColourSpace", [] { return WithTail(Small(8), ArgbTail(0x57696E20, 7)); }, 8,
     SmallColour, kNothing},
    // Ten bits a channel past a 40-byte header: a precision the planes lose.
    {"V5TenBitChannels",
     [] {
       BmpBuilder bmp = Small(32);
       bmp.compression = 3;
       bmp.headerTail = V5Tail(0x3FF00000, 0x000FFC00, 0x000003FF, 0, kSrgb);
       // All 30 bits are set: each 10-bit channel reads 0x3FF, kept as its top 8 bits, 0xFF.
       bmp.pixels = EncodeRows(32, 3, 2, [](int, int) { return 0x3FFFFFFFu; });
       return bmp;
     },
     32, [](int, int) { return 0xFFFFFFu; }, kFiner},
    // Runs, an absolute run of odd length (padded), end of line, end of picture.
    {"RunLength8Complete",
     [] { return RunLength(8, 3, 2, {3, 1, 0, 0, 0, 3, 2, 0, 3, 0, 0, 0, 0, 1}); }, 8,
     [](int x, int y) { return PaletteColor(y == 1 ? 1 : x == 0 ? 2 : x == 1 ? 0 : 3); },
     kRunLength},
    {"RunLength4Complete",
     [] { return RunLength(4, 3, 2, {3, 0x12, 0, 0, 0, 3, 0x30, 0x20, 0, 0, 0, 1}); }, 4,
     [](int x, int y) { return PaletteColor(y == 1 ? (x == 1 ? 2 : 1) : x == 0 ? 3 : x == 1 ? 0 : 2); },
     kRunLength},
    // A delta skips pixels, an end of line comes early, the end of the
    // picture leaves the top row unset: all transparent, left black.
    {"RunLength8Gaps",
     [] { return RunLength(8, 3, 2, {0, 2, 1, 0, 1, 3, 0, 1}); }, 8,
     [](int x, int y) { return y == 1 && x == 1 ? PaletteColor(3) : 0u; }, kRunLengthWithGaps},
    // Writers encode the padding of a row too: its pixels are dropped.
    {"RunLength8IntoRowPadding", [] { return RunLength(8, 3, 2, {4, 1, 0, 0, 2, 2, 2, 3, 0, 1}); },
     8, [](int x, int y) { return PaletteColor(y == 1 ? 1 : x < 2 ? 2 : 3); }, kRunLength},
    {"RunLength8EarlyEndOfLine",
     [] { return RunLength(8, 3, 2, {1, 2, 0, 0, 3, 1, 0, 1}); }, 8,
     [](int x, int y) { return y == 1 ? (x == 0 ? PaletteColor(2) : 0u) : PaletteColor(1); },
     kRunLengthWithGaps},
};

class BmpVariantTest : public testing::TestWithParam<VariantCase> {};

TEST_P(BmpVariantTest, ReadsEveryPixelAndNotesWhatThePlanesLack) {
  const VariantCase& c = GetParam();
  KRgb picture;
  // On a refusal the failed check is printed, naming what stopped the load.
  ASSERT_EQ(LoadBytes(picture, c.build().Build()), 1) << DescribeLoadCheck(picture.FailedCheck);
  EXPECT_EQ(picture.GetBitCount(), c.bitCount);
  ASSERT_EQ(picture.Width, 3);
  ASSERT_EQ(picture.Height, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(PixelAt(picture, x, y), c.expected(x, y)) << x << "," << y;
  // Each note is compared on its own, so a failure names the field.
  EXPECT_EQ(picture.Extras.transparency, c.extras.transparency);
  EXPECT_EQ(picture.Extras.colourProfile, c.extras.colourProfile);
  EXPECT_EQ(picture.Extras.precision, c.extras.precision);
  EXPECT_EQ(picture.Extras.runLength, c.extras.runLength);
}

INSTANTIATE_TEST_SUITE_P(Headers, BmpVariantTest, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<VariantCase>& info) {
                           return std::string(info.param.name);
                         });

// Forms that stay refused, and damaged run-length data: every run and
// escape is checked against its row and the picture.
struct VariantRefusalCase {
  const char* name;
  std::function<BmpBuilder()> build;
  LoadCheck check;
};

// Like Edited, but returns the builder unbuilt, since this table's build functions return a
// BmpBuilder.
BmpBuilder Edit(BmpBuilder bmp, const std::function<void(BmpBuilder&)>& edit) {
  edit(bmp);
  return bmp;
}

// Worked run-length refusals: a 3-pixel row at 4 bits is 2 bytes padded to 4, that is 8 nibbles,
// so a run of 9 passes it. 0 2 0 2 is a delta of two rows from the first row of a 2-row picture.
// In a 1-row picture, a run after the first end of line has no row. Data ending after 3 1 0 0 with
// no end-of-picture escape is cut, and index 9 lies past the 4 entries. 40000 × 1000 = 40 million
// pixels from 2 bytes, or 100000 rows from 4, are refused as sparse.
const VariantRefusalCase kVariantRefusals[] = {
    {"JpegInside", [] { return Edit(Small(24), [](auto& b) { b.bitCount = 0, b.compression = 4; }); },
     LoadCheck::BmpEmbeddedPicture},
    {"PngInside",
     [] {
       // Bit count 0 with compression 5 under a version 5 header marks an embedded picture, which
       // is refused by its own check.
       return Edit(WithTail(Small(24), ArgbTail()), [](auto& b) { b.bitCount = 0, b.compression = 5; });
     },
     LoadCheck::BmpEmbeddedPicture},
    {"Os2Huffman",
     [] { return Edit(Small(1), [](auto& b) { b.headerBytes = 64, b.compression = 3; }); },
     LoadCheck::BmpHuffman},
    {"Os2RunLength24",
     [] { return Edit(Small(24), [](auto& b) { b.headerBytes = 64, b.compression = 4; }); },
     LoadCheck::BmpRunLength24},
    {"SixtyFourBits", [] { return Edit(Small(24), [](auto& b) { b.bitCount = 64; }); },
     LoadCheck::Bmp64Bits},
    {"Os2SixteenBits",
     [] { return Edit(Small(24), [](auto& b) { b.headerBytes = 64, b.bitCount = 16; }); },
     LoadCheck::BmpDepth},
    {"Os2CoreTwoBits", [] { return Edit(Small(2), [](auto& b) { b.os2Core = true; }); },
     LoadCheck::BmpDepth},
    {"EightBitsRunLength4", [] { return Edit(Small(8), [](auto& b) { b.compression = 2; }); },
     LoadCheck::BmpCompression},
    {"V5SixteenBitsRunLength",
     [] { return Edit(WithTail(Small(16), ArgbTail()), [](auto& b) { b.compression = 1; }); },
     LoadCheck::BmpCompression},
    // A row 3 pixels wide at 8 bits is 4 bytes long, padding included.
    {"RunPastRow", [] { return RunLength(8, 3, 2, {5, 1, 0, 1}); }, LoadCheck::BmpRunPastRow},
    {"AbsolutePastRow", [] { return RunLength(8, 3, 2, {1, 1, 0, 4, 1, 1, 1, 1}); },
     LoadCheck::BmpRunPastRow},
    {"DeltaPastRow", [] { return RunLength(8, 3, 2, {0, 2, 5, 0, 0, 1}); },
     LoadCheck::BmpRunPastRow},
    {"RunLength4PastRow", [] { return RunLength(4, 3, 1, {9, 0x11, 0, 1}); },
     LoadCheck::BmpRunPastRow},
    {"DeltaPastPicture", [] { return RunLength(8, 3, 2, {0, 2, 0, 2, 0, 1}); },
     LoadCheck::BmpRunPastPicture},
    {"RunAfterTheLastRow", [] { return RunLength(8, 3, 1, {3, 1, 0, 0, 1, 1, 0, 1}); },
     LoadCheck::BmpRunPastPicture},
    {"EndsWithPixelsUnset", [] { return RunLength(8, 3, 2, {3, 1, 0, 0}); },
     LoadCheck::BmpRunLengthCut},
    {"EndsInsideAbsoluteRun", [] { return RunLength(8, 3, 2, {0, 3, 1}); },
     LoadCheck::BmpRunLengthCut},
    {"EndsInsideDelta", [] { return RunLength(8, 3, 2, {0, 2, 1}); }, LoadCheck::BmpRunLengthCut},
    {"IndexBeyondPalette", [] { return RunLength(8, 3, 1, {3, 9, 0, 1}); },
     LoadCheck::BmpPaletteIndexMissing},
    // Four bytes cannot back planes for 40 million pixels.
    {"SparseClaim", [] { return RunLength(8, 40000, 1000, {0, 1}); },
     LoadCheck::BmpRunLengthSparse},
    // Nor a few bytes a hundred thousand rows, each an allocation.
    {"SparseRows", [] { return RunLength(8, 1, 100000, {1, 1, 0, 1}); },
     LoadCheck::BmpRunLengthSparse},
};

class BmpVariantRefusalTest : public testing::TestWithParam<VariantRefusalCase> {};

// Only the check is compared: the load result is 0 for all these cases, and they differ only in
// the check that refuses them.
TEST_P(BmpVariantRefusalTest, RefusesWithItsOwnCheck) {
  const VariantRefusalCase& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, c.build().Build()), 0);
  EXPECT_EQ(picture.FailedCheck, c.check) << DescribeLoadCheck(picture.FailedCheck);
}

INSTANTIATE_TEST_SUITE_P(Forms, BmpVariantRefusalTest, testing::ValuesIn(kVariantRefusals),
                         [](const testing::TestParamInfo<VariantRefusalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
