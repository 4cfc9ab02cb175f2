/*
 * Tests the KRgb reader for the PNM family by building whole files in memory, loading them through
 * LoadBytes, and comparing size, bit count, pixels read as 0xRRGGBB via PixelAt, and the Failure
 * and FailedCheck pair left on refusal. Parameter tables cover header spellings, scaling of maxima
 * below 255, refusals, reads cut short by end-of-file or error, the standalone CheckPnmHeader on a
 * hand-filled PnmScan, a sparse file on disk, SkipComments positioning, and the 16-bit, text and
 * PAM kinds. Refusal cases also record whether Red was allocated, which separates checks made
 * before the planes exist from those made while samples are read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/KRgb.h"
#include "readers/PnmRead.h"
#include "tests/support/TestFiles.h"

namespace {

// Its first sample, 10, is a line-feed byte, so a reader that kept scanning for a line feed after
// the maximum could take it for the header end; the cases ending in a single space, tab or return
// use kLetters instead.
const Bytes kTwoPixels = {10, 20, 30, 40, 50, 60};
// Samples that cannot be taken for header white space.
const Bytes kLetters = {'A', 'B', 'C', 'D', 'E', 'F'};

// Headers of the same 2 x 1 pixmap, each to be read the same way.
struct HeaderCase {
  // Becomes the test-name suffix, so it must be letters, digits or underscores as gtest requires.
  const char* name;
  // Everything before the samples; BuildPnm appends the samples after it.
  std::string header;
  Bytes samples;
};

// Carries no state; each case builds its own picture.
class PpmHeaderTest : public testing::TestWithParam<HeaderCase> {};

// Every header in the table describes the same 2 x 1 pixmap with maximum 255, so the same size,
// depth and samples must come out.
TEST_P(PpmHeaderTest, ReadsTheSamePicture) {
  const HeaderCase& c = GetParam();
  KRgb picture;
  // LoadBytes returns 1 on success and 0 on refusal throughout this file.
  ASSERT_EQ(LoadBytes(picture, BuildPnm(c.header, c.samples)), 1);
  EXPECT_EQ(picture.Failure, LoadFailure::None);
  EXPECT_EQ(picture.Width, 2);
  EXPECT_EQ(picture.Height, 1);
  EXPECT_EQ(picture.GetBitCount(), 24);
  const Bytes& s = c.samples;
  // With kTwoPixels this is 10 << 16 | 20 << 8 | 30, that is 0x0A141E; the second pixel is
  // 0x28323C.
  EXPECT_EQ(PixelAt(picture, 0, 0), std::uint32_t(s[0] << 16 | s[1] << 8 | s[2]));
  EXPECT_EQ(PixelAt(picture, 1, 0), std::uint32_t(s[3] << 16 | s[4] << 8 | s[5]));
}

// LongCommentPieces uses a comment line of 301 '#' characters; the part beyond 255 characters is
// still all '#', so it is skipped as a comment of its own, unlike the 'x' line among the refusals.
// MagicWithTrailingCharacters shows that text after "P6" on the magic line is accepted.
INSTANTIATE_TEST_SUITE_P(
    Headers, PpmHeaderTest,
    testing::Values(HeaderCase{"CommentAfterMagic", "P6\n# made by hand\n2 1\n255\n", kTwoPixels},
                    HeaderCase{"SizeOnTwoLines", "P6\n2\n1\n255\n", kTwoPixels},
                    HeaderCase{"CommentBeforeMaximum", "P6\n2 1\n# maximum follows\n255\n",
                               kTwoPixels},
                    HeaderCase{"AllOnOneLine", "P6 2 1 255\n", kTwoPixels},
                    HeaderCase{"CarriageReturns", "P6\r\n2 1\r\n255\r\n", kTwoPixels},
                    HeaderCase{"BlanksBeforeLineFeed", "P6\n2 1\n255  \t\n", kTwoPixels},
                    // A line holding '#' anywhere is skipped whole, numbers and all.
                    HeaderCase{"HashInsideLine", "P6\n7 7 # not the size\n2 1\n255\n", kTwoPixels},
                    HeaderCase{"SeveralComments", "P6\n#a\n#b\n2 1\n#c\n  #d\n255\n", kTwoPixels},
                    HeaderCase{"LongCommentPieces",
                               "P6\n#" + std::string(300, '#') + "\n2 1\n255\n", kTwoPixels},
                    HeaderCase{"MagicWithTrailingCharacters", "P6x\n2 1\n255\n", kTwoPixels},
                    // A single white-space character other than a line feed ends the
                    // header as the format defines it.
                    HeaderCase{"SingleSpaceAfterMaximum", "P6 2 1 255 ", kLetters},
                    HeaderCase{"SingleTabAfterMaximum", "P6 2 1 255\t", kLetters},
                    HeaderCase{"SingleReturnAfterMaximum", "P6 2 1 255\r", kLetters}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Samples below a maximum value of 255 are stretched to the full range with
// rounding: s becomes (s * 255 + max / 2) / max.
struct ScaleCase {
  const char* name;
  std::string magic;
  // Written in decimal into the header after the 1 x 1 size.
  unsigned maxValue;
  // One byte, repeated three times for a pixmap so that all channels get the same value.
  std::uint8_t sample;
  std::uint8_t expected;
};

class PnmScaleTest : public testing::TestWithParam<ScaleCase> {};

TEST_P(PnmScaleTest, SampleIsScaled) {
  const ScaleCase& c = GetParam();
  // P6 needs three samples per pixel and P5 one; any other magic is read as a graymap here.
  const bool pixmap = c.magic == "P6";
  const Bytes samples(pixmap ? 3 : 1, c.sample);
  KRgb picture;
  ASSERT_EQ(
      LoadBytes(picture, BuildPnm(c.magic + " 1 1 " + std::to_string(c.maxValue) + "\n", samples)),
      1);
  // Both kinds are expected to give equal red, green and blue: a graymap copies its level into all
  // three planes, and the pixmap gets three equal samples.
  const std::uint32_t e = c.expected;
  EXPECT_EQ(PixelAt(picture, 0, 0), e << 16 | e << 8 | e);
}

// Traced through the formula above: FifteenMiddle gives (7 * 255 + 7) / 15 = 1792 / 15 = 119;
// HundredRoundsUp gives (50 * 255 + 50) / 100 = 128; HundredRoundsDown gives (255 + 50) / 100 = 3;
// TwoFiftyFour gives (127 * 255 + 127) / 254 = 128; OneBit gives 255 / 1 = 255 since max / 2 is 0.
INSTANTIATE_TEST_SUITE_P(MaximumValues, PnmScaleTest,
                         testing::Values(ScaleCase{"Full", "P5", 255, 200, 200},
                                         ScaleCase{"FifteenTop", "P5", 15, 15, 255},
                                         ScaleCase{"FifteenMiddle", "P5", 15, 7, 119},
                                         ScaleCase{"FifteenZero", "P5", 15, 0, 0},
                                         ScaleCase{"OneBit", "P6", 1, 1, 255},
                                         ScaleCase{"HundredRoundsUp", "P5", 100, 50, 128},
                                         ScaleCase{"HundredRoundsDown", "P6", 100, 1, 3},
                                         ScaleCase{"TwoFiftyFour", "P6", 254, 127, 128}),
                         [](const testing::TestParamInfo<ScaleCase>& info) {
                           return std::string(info.param.name);
                         });

// A 3 x 2 graymap with maximum 15: six bytes, and the rows follow each other with no padding.
TEST(PnmReaderTest, GraymapFillsThreeEqualPlanesWithoutRowFiller) {
  // Width 3: every row takes exactly 3 bytes.
  const Bytes samples = {0, 1, 2, 13, 14, 15};
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, BuildPnm("P5\n3 2\n15\n", samples)), 1);
  // A graymap reports 8 bits even though all three planes are filled.
  EXPECT_EQ(picture.GetBitCount(), 8);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // With maximum 15, (s * 255 + 7) / 15 is exactly 17 * s, because 255 = 15 * 17 and the added
      // 7 never reaches another 15; sample 15 becomes 255.
      const std::uint8_t expected = std::uint8_t(samples[std::size_t(3 * y + x)] * 17);
      EXPECT_EQ(picture.Red[y][x], expected);
      EXPECT_EQ(picture.Green[y][x], expected);
      EXPECT_EQ(picture.Blue[y][x], expected);
    }
}

// A 2 x 3 pixmap of 18 samples 0, 10, ... 170, all within one byte, so each pixel's samples are
// distinct and a row order reversed or shifted shows up.
TEST(PnmReaderTest, PixmapRowsRunTopToBottom) {
  Bytes samples;
  for (int i = 0; i < 2 * 3 * 3; ++i) samples.push_back(std::uint8_t(i * 10));
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, BuildPnm("P6\n2 3\n255\n", samples)), 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) {
      // Each row holds two pixels of three samples; pixel (1, 2) starts at 3 * (4 + 1) = 15, in
      // the last row of the file, so y = 0 must be the file's first row.
      const int i = 3 * (2 * y + x);
      EXPECT_EQ(PixelAt(picture, x, y),
                std::uint32_t(samples[i] << 16 | samples[i + 1] << 8 | samples[i + 2]));
    }
}

// A zero width or zero height needs no sample bytes, and the load still succeeds.
TEST(PnmReaderTest, EmptyPicturesReadNoSamples) {
  for (const char* header : {"P6 0 5 255\n", "P5 5 0 255\n"}) {
    KRgb picture;
    EXPECT_EQ(LoadBytes(picture, BuildPnm(header, {})), 1) << header;
    // The product is taken in 64 bits so that the check itself cannot overflow.
    EXPECT_EQ(std::int64_t{picture.Width} * picture.Height, 0);
    // The planes are still allocated even though they hold no pixels.
    EXPECT_NE(picture.Red, nullptr);
  }
}

// Files that must not load.
struct PnmRefusal {
  const char* name;
  std::string header;
  Bytes samples;
  // Damaged for files that contradict themselves, Unsupported for valid headers this reader does
  // not take.
  LoadFailure failure;
  bool planesHeld;  // refused while reading samples, after allocating
  // The exact check expected in FailedCheck, so each case proves which rule refused it.
  LoadCheck check;
};

class PnmRefusalTest : public testing::TestWithParam<PnmRefusal> {};

// Every refusal returns 0 and must leave both the failure kind and the named check, plus the
// expected state of the Red plane.
TEST_P(PnmRefusalTest, IsRefused) {
  const PnmRefusal& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, BuildPnm(c.header, c.samples)), 0);
  EXPECT_EQ(picture.Failure, c.failure);
  // DescribeLoadCheck turns the check into readable text for the failure message.
  EXPECT_EQ(picture.FailedCheck, c.check) << DescribeLoadCheck(picture.FailedCheck);
  EXPECT_EQ(picture.Red != nullptr, c.planesHeld);
}

// Worked sizes: SamplesCut needs 2 * 2 = 4 bytes and has 3; PixmapSamplesCut needs 6 and has 5;
// HugeClaimInTinyFile claims 60000 * 60000 * 3 bytes against 3 and is refused before allocating.
// The two AboveMaximum cases are found only while samples are read (16 over 15, and 2 over 1), so
// their planes are held. Maxima of 0, "+9" and "max" are all refused as missing, while 65536 and
// above are Unsupported rather than Damaged.
INSTANTIATE_TEST_SUITE_P(
    Headers, PnmRefusalTest,
    testing::Values(PnmRefusal{"OneNumberForTheSize",
                               "P5\n2 x\n255\n",
                               {1, 2},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmSizeMissing},
                    PnmRefusal{
                        "NoSize", "P5\n", {}, LoadFailure::Damaged, false, LoadCheck::PnmHeaderCut},
                    PnmRefusal{"NegativeWidth",
                               "P5\n-2 1\n255\n",
                               {1, 2},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmNegativeSize},
                    PnmRefusal{"NegativeHeight",
                               "P6\n1 -1\n255\n",
                               {1, 2, 3},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmNegativeSize},
                    PnmRefusal{"SizeBeyondInt32",
                               "P5 99999999999 1 255\n",
                               {1},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmSizeBeyondRange},
                    PnmRefusal{"EndInComments",
                               "P5\n# nothing else",
                               {},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmHeaderCut},
                    PnmRefusal{"EndInCommentsBeforeMaximum",
                               "P5 1 1\n#",
                               {},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmHeaderCut},
                    PnmRefusal{"EndAfterMaximum",
                               "P5 1 1 255",
                               {},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmHeaderEndMissing},
                    PnmRefusal{"MaximumMissing",
                               "P5 1 1 max\n",
                               {1},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmMaxValueMissing},
                    PnmRefusal{"MaximumZero",
                               "P5 1 1 0\n",
                               {0},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmMaxValueMissing},
                    PnmRefusal{"MaximumSigned",
                               "P5 1 1 +9\n",
                               {0},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmMaxValueMissing},
                    PnmRefusal{"MaximumBeyondTwoBytes",
                               "P5 1 1 65536\n",
                               {0, 0},
                               LoadFailure::Unsupported,
                               false,
                               LoadCheck::PnmTwoByteSamples},
                    PnmRefusal{"MaximumBeyondSixteenBits", "P6 1 1 70000\n", Bytes(6, 0),
                               LoadFailure::Unsupported, false, LoadCheck::PnmTwoByteSamples},
                    PnmRefusal{"MaximumFollowedByText",
                               "P5 1 1 255x\n",
                               {1},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmHeaderEndMissing},
                    // The rest of a long line past 255 characters is judged alone.
                    PnmRefusal{"LongCommentRestIsHeaderText",
                               "P5\n#" + std::string(300, 'x') + "\n1 1\n255\n",
                               {1},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmSizeMissing},
                    PnmRefusal{"SamplesCut",
                               "P5 2 2 255\n",
                               {1, 2, 3},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmSamplesBeyondFile},
                    // No sample bytes to measure, but every row is an allocation.
                    PnmRefusal{"EmptyRowsBeyondTheFile",
                               "P5 0 2000000000 255\n",
                               {},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmRowsBeyondFile},
                    PnmRefusal{"PixmapSamplesCut",
                               "P6 2 1 255\n",
                               {1, 2, 3, 4, 5},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmSamplesBeyondFile},
                    PnmRefusal{"HugeClaimInTinyFile",
                               "P6 60000 60000 255\n",
                               {1, 2, 3},
                               LoadFailure::Damaged,
                               false,
                               LoadCheck::PnmSamplesBeyondFile},
                    PnmRefusal{"GraySampleAboveMaximum",
                               "P5 2 1 15\n",
                               {15, 16},
                               LoadFailure::Damaged,
                               true,
                               LoadCheck::PnmSampleAboveMaximum},
                    PnmRefusal{"ColorSampleAboveMaximum",
                               "P6 1 1 1\n",
                               {1, 0, 2},
                               LoadFailure::Damaged,
                               true,
                               LoadCheck::PnmSampleAboveMaximum}),
    [](const testing::TestParamInfo<PnmRefusal>& info) { return std::string(info.param.name); });

// A read that delivers less than the file's measured length promised (the
// file shrank after it was measured, or a read failed) refuses the file.
struct ShortReadCase {
  const char* name;
  std::string header;
  // How many sample bytes follow the header; they are filled with 1, 2, 3 and so on.
  std::size_t samples;
  std::size_t delivered;  // bytes the reads deliver before they stop
};

class PnmShortReadTest : public testing::TestWithParam<ShortReadCase> {};

TEST_P(PnmShortReadTest, RefusesAsDamaged) {
  const ShortReadCase& c = GetParam();
  Bytes samples;
  for (std::size_t i = 0; i < c.samples; ++i) samples.push_back(std::uint8_t(i + 1));
  const Bytes bytes = BuildPnm(c.header, samples);
  // The cut must fall inside the file, or the stream would deliver everything.
  ASSERT_LT(c.delivered, bytes.size());
  // The magic's second character picks the reader: '6' calls ReadPpm, anything else ReadPgm,
  // bypassing LoadBytes to drive the stream directly.
  const bool pixmap = c.header[1] == '6';
  const auto read = [&](KRgb& picture, std::FILE* file) {
    return pixmap ? picture.ReadPpm(file) : picture.ReadPgm(file);
  };
  // ShortStream stops after the delivered bytes, either at end of file or with a read error; both
  // faults must be refused the same way, as ShortRead.
  for (const ReadFault fault : {ReadFault::EndOfFile, ReadFault::Error}) {
    const Stream stream = ShortStream(bytes, c.delivered, fault);
    KRgb picture;
    EXPECT_EQ(read(picture, stream.get()), 0) << int(fault);
    EXPECT_EQ(picture.Failure, LoadFailure::Damaged) << int(fault);
    EXPECT_EQ(picture.FailedCheck, LoadCheck::ShortRead) << DescribeLoadCheck(picture.FailedCheck);
  }
  // The control run delivers every byte before its fault and must load, so the refusals above come
  // from the cut and not from the file.
  const Stream whole = ShortStream(bytes, bytes.size(), ReadFault::Error);
  KRgb picture;
  EXPECT_EQ(read(picture, whole.get()), 1);
}

// The header "P6\n2 3\n255\n" is 11 bytes, so 11 + 4 stops inside the first 6-byte row and 11 + 17
// one byte before the 18th sample; InLastGraymapRow stops one short of its 6 samples. Delivering 1
// byte leaves only "P", 4 bytes stop inside "12", 8 bytes stop inside the comment and 9 bytes stop
// inside "255".
INSTANTIATE_TEST_SUITE_P(
    Reads, PnmShortReadTest,
    testing::Values(ShortReadCase{"InMagic", "P6\n2 3\n255\n", 18, 1},
                    ShortReadCase{"InSize", "P6\n12 3\n255\n", 108, 4},
                    ShortReadCase{"InComment", "P6\n# a comment\n2 3\n255\n", 18, 8},
                    ShortReadCase{"InMaximum", "P6\n2 3\n255\n", 18, 9},
                    ShortReadCase{"InFirstPixmapRow", "P6\n2 3\n255\n", 18, 11 + 4},
                    ShortReadCase{"InLastPixmapRow", "P6\n2 3\n255\n", 18, 11 + 17},
                    ShortReadCase{"InLastGraymapRow", "P5\n2 3\n255\n", 6, 11 + 5}),
    [](const testing::TestParamInfo<ShortReadCase>& info) { return std::string(info.param.name); });

// The header check alone, on scanned values and a file length.
struct HeaderCheckCase {
  const char* name;
  // Changes the default 2 x 3 scan before it is checked.
  std::function<void(PnmScan&)> edit;
  // Length of the whole file, against which samplesStart and the bytes the layout needs are
  // measured.
  std::uint64_t fileLength;
  // 3 for a pixmap and 1 for a graymap in these cases.
  unsigned bytesPerPixel;
  LoadCheck check;
  std::uint64_t rowBytes = 0;  // when accepted
};

class PnmHeaderCheckTest : public testing::TestWithParam<HeaderCheckCase> {};

// The test name states that the checks run in a set order: when a scan breaks several rules, only
// the first check in that order is reported.
TEST_P(PnmHeaderCheckTest, ChecksInOrder) {
  const HeaderCheckCase& c = GetParam();
  // 2 x 3 pixels whose samples start at offset 11.
  PnmScan scan;
  scan.width = 2;
  scan.height = 3;
  scan.maxValue = 255;
  // Set so that the untouched scan passes; cases clear it to test the header-end rule.
  scan.headerEnded = true;
  // Offset 11 is the length of "P6\n2 3\n255\n".
  scan.samplesStart = 11;
  c.edit(scan);
  // CheckPnmHeader works only on the scanned values and the length, so sizes far beyond any test
  // buffer can be tried.
  const PnmLayout layout = CheckPnmHeader(scan, c.fileLength, c.bytesPerPixel);
  EXPECT_EQ(layout.check, c.check) << DescribeLoadCheck(layout.check);
  // A refused layout is compared only by its check.
  if (c.check != LoadCheck::None) return;
  EXPECT_EQ(layout.width, scan.width);
  EXPECT_EQ(layout.height, scan.height);
  EXPECT_EQ(layout.maxValue, unsigned(scan.maxValue));
  // Row bytes are width times bytes per pixel: 2 * 3 = 6 for the pixmap, and 1493632663 * 3 =
  // 4480897989 for WideWithoutRows, beyond 32 bits.
  EXPECT_EQ(layout.rowBytes, c.rowBytes);
}

// Order shown by the cases: a negative size is named before a zero maximum, and a maximum beyond
// two bytes before a missing header end. With width 0, 20 rows pass against a file length of 20
// and 21 are refused. OnePixelBeyondLargestCount has 65536 * 32768 = 2^31 pixels and a file long
// enough for them, yet is refused as PnmTooLarge.
const HeaderCheckCase kHeaderChecks[] = {
    {"Pixmap", [](PnmScan&) {}, 11 + 18, 3, LoadCheck::None, 6},
    {"Graymap", [](PnmScan&) {}, 11 + 6, 1, LoadCheck::None, 2},
    {"WideWithoutRows", [](PnmScan& s) { s.width = 1493632663, s.height = 0; }, 90, 3,
     LoadCheck::None, 3 * std::uint64_t{1493632663}},
    {"NegativeBeforeMaximum", [](PnmScan& s) { s.height = -1, s.maxValue = 0; }, 100, 3,
     LoadCheck::PnmNegativeSize},
    {"BeyondSigned32", [](PnmScan& s) { s.width = std::int64_t{1} << 31; }, 100, 3,
     LoadCheck::PnmSizeBeyondRange},
    {"MaximumMissing", [](PnmScan& s) { s.maxValue = 0; }, 100, 3, LoadCheck::PnmMaxValueMissing},
    // A maximum beyond two-byte samples is named even when the header end is missing too.
    {"MaximumBeyondTwoBytesBeforeHeaderEnd", [](PnmScan& s) { s.maxValue = 65536, s.headerEnded = false; },
     100, 3, LoadCheck::PnmTwoByteSamples},
    {"HeaderEndMissing", [](PnmScan& s) { s.headerEnded = false; }, 100, 3,
     LoadCheck::PnmHeaderEndMissing},
    {"OneSampleShort", [](PnmScan&) {}, 11 + 17, 3, LoadCheck::PnmSamplesBeyondFile},
    {"StartBeyondFile", [](PnmScan& s) { s.width = 0, s.samplesStart = 12; }, 11, 3,
     LoadCheck::PnmSamplesBeyondFile},
    {"RowsWithoutColumnsUpToFileLength", [](PnmScan& s) { s.width = 0, s.height = 20; }, 20, 1,
     LoadCheck::None, 0},
    {"RowsWithoutColumnsBeyondFile", [](PnmScan& s) { s.width = 0, s.height = 21; }, 20, 1,
     LoadCheck::PnmRowsBeyondFile},
    // 2^31 - 1 pixels is the most a picture may have.
    {"LargestPixelCount", [](PnmScan& s) { s.width = 2147483647, s.height = 1; },
     11 + std::uint64_t{2147483647}, 1, LoadCheck::None, 2147483647},
    {"OnePixelBeyondLargestCount", [](PnmScan& s) { s.width = 65536, s.height = 32768; },
     11 + (std::uint64_t{1} << 31), 1, LoadCheck::PnmTooLarge},
    {"MorePixelsThanSigned32", [](PnmScan& s) { s.width = 65536, s.height = 32769; },
     std::uint64_t{1} << 40, 1, LoadCheck::PnmTooLarge},
};

// Case names become test names, as in the other suites.
INSTANTIATE_TEST_SUITE_P(Headers, PnmHeaderCheckTest, testing::ValuesIn(kHeaderChecks),
                         [](const testing::TestParamInfo<HeaderCheckCase>& info) {
                           return std::string(info.param.name);
                         });

// 65536 * 32769 = 2147549184 pixels, beyond 2^31 - 1, in a file that really has that many sample
// bytes.
TEST(PnmReaderTest, PictureBeyondTheSignedRangeIsRefusedUnread) {
  const std::string header = "P5 65536 32769 255\n";
  const TempDir dir;
  const std::string path = dir.File("big.pgm");
  // Only the header is written.
  WriteFile(path, BuildPnm(header, {}));
  // resize_file extends the file with zero bytes up to header plus every sample, so no length
  // check can refuse it first and the pixel count is what refuses.
  std::filesystem::resize_file(path, header.size() + std::uint64_t{65536} * 32769);
  KRgb picture;
  // Load goes through a path on disk, the only test here that does.
  EXPECT_EQ(picture.Load(path.c_str()), 0);
  // The file is consistent, so the refusal is Unsupported rather than Damaged.
  EXPECT_EQ(picture.Failure, LoadFailure::Unsupported);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::PnmTooLarge);
  // Refused before any plane is allocated.
  EXPECT_EQ(picture.Red, nullptr);
}

TEST(PnmReaderTest, SkipCommentsStopsAtTheFirstLineWithoutHash) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // "# one" is a comment line and "x # two" holds '#' and so is skipped whole; "12 3" is the first
  // line without one.
  const std::string text = "# one\nx # two\n12 3\n";
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::rewind(file);
  KRgb picture;
  EXPECT_EQ(picture.SkipComments(file), 1);
  // The stream is left at offset 14, the start of "12", after the 6 characters of "# one\n" and
  // the 8 of "x # two\n".
  EXPECT_EQ(std::ftell(file), long(text.find("12")));
  // From the last line on there is nothing to skip, and then nothing at all.
  ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);
  // At end of file there is no line to skip and SkipComments returns 0.
  EXPECT_EQ(picture.SkipComments(file), 0);
  // A std::tmpfile file is removed when it is closed.
  std::fclose(file);
}

// Every kind of the family beyond 8-bit binary samples: a 2 x 1 picture
// whose two pixels are checked, with the depth the file's pixels take and
// what the planes lack.
struct KindCase {
  const char* name;
  Bytes file;
  // Depth of the file's pixels: 16 for two-byte gray or gray with alpha, 48 for two-byte RGB, 32
  // for RGB with alpha, 64 for two-byte RGB with alpha.
  std::int32_t bitCount;
  std::uint32_t first, second;  // 0xRRGGBB
  // Expected when some alpha sample is below its maximum.
  bool transparency = false;
  // Expected when some sample is not exactly one of the 256 levels.
  bool precision = false;
};

// The text's bytes only, with no terminating zero.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Two-byte samples, most significant first.
Bytes Wide(std::initializer_list<unsigned> samples) {
  Bytes out;
  for (unsigned s : samples) {
    // High byte first: 0x1011 gives 0x10 then 0x11.
    out.push_back(std::uint8_t(s >> 8));
    out.push_back(std::uint8_t(s & 0xFF));
  }
  return out;
}

// Each line passed in must end with a line feed, since ENDHDR is appended right after it.
Bytes Pam(const std::string& lines, const Bytes& samples) {
  return BuildPnm("P7\n" + lines + "ENDHDR\n", samples);
}

class PnmKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(PnmKindTest, ReadsBothPixels) {
  const KindCase& c = GetParam();
  KRgb picture;
  // On failure the message names the check that refused.
  ASSERT_EQ(LoadBytes(picture, c.file), 1) << DescribeLoadCheck(picture.FailedCheck);
  EXPECT_EQ(picture.GetBitCount(), c.bitCount);
  ASSERT_EQ(picture.Width, 2);
  ASSERT_EQ(picture.Height, 1);
  EXPECT_EQ(PixelAt(picture, 0, 0), c.first);
  EXPECT_EQ(PixelAt(picture, 1, 0), c.second);
  EXPECT_EQ(picture.Extras.transparency, c.transparency);
  EXPECT_EQ(picture.Extras.precision, c.precision);
  // No case in this family sets a colour profile or run-length flag.
  EXPECT_FALSE(picture.Extras.colourProfile);
  EXPECT_FALSE(picture.Extras.runLength);
}

// 0x1011 = 4113 and 4113 / 257 is about 16.004, so the nearest level is 0x10 with precision noted.
// 512 of 1023 is about 127.6 of 255, giving 0x80. In RgbAlphaSixteenBits, 257, 514, 771 and 1028,
// 1285, 1542 are exact multiples of 257, but alpha 65534 is neither full nor a multiple, so both
// transparency and precision are set.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PnmKindTest,
    testing::Values(
        // 8-bit levels saved as 16-bit samples (v * 257) are exact.
        KindCase{"GraymapSixteenBitExact", BuildPnm("P5 2 1 65535\n", Wide({0x1010, 0xFFFF})), 16,
                 0x101010, 0xFFFFFF},
        KindCase{"PixmapSixteenBitExact",
                 BuildPnm("P6 2 1 65535\n", Wide({0x0A0A, 0x1414, 0x1E1E, 0, 0xFFFF, 0x8080})), 48,
                 0x0A141E, 0x00FF80},
        // 0x1011 is no 8-bit level: read to the nearest, noted as finer.
        KindCase{"PixmapSixteenBitInexact",
                 BuildPnm("P6 2 1 65535\n", Wide({0x1011, 0x1414, 0x1E1E, 0, 0xFFFF, 0x8080})), 48,
                 0x10141E, 0x00FF80, false, true},
        // A maximum of 1023 holds every 8-bit level only at 0 and 1023.
        KindCase{"GraymapTenBits", BuildPnm("P5 2 1 1023\n", Wide({0, 1023})), 16, 0, 0xFFFFFF},
        KindCase{"GraymapTenBitsFiner", BuildPnm("P5 2 1 1023\n", Wide({0, 512})), 16, 0, 0x808080,
                 false, true},
        KindCase{"PlainGraymap", Text("P2\n# comment\n2 1\n255\n7 200\n"), 8, 0x070707, 0xC8C8C8},
        // Comments before the size and the maximum, any white space between samples.
        KindCase{"PlainPixmapOddSpacing",
                 Text("P3 # a\n2 1\n# b\n255\n10\t20\r\n30   40\n\n50\v60"), 24, 0x0A141E, 0x28323C},
        KindCase{"PlainPixmapScaled", Text("P3 2 1 15 0 0 0 15 15 15"), 24, 0, 0xFFFFFF},
        KindCase{"PlainGraymapSixteenBits", Text("P2 2 1 65535 257 65535\n"), 16, 0x010101, 0xFFFFFF},
        KindCase{"PamGrayscale", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n", {9, 99}),
                 8, 0x090909, 0x636363},
        KindCase{"PamBlackAndWhite",
                 Pam("# a comment\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n", {0, 1}), 8,
                 0, 0xFFFFFF},
        KindCase{"PamGrayAlphaOpaque",
                 Pam("WIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n", {9, 255, 99, 255}),
                 16, 0x090909, 0x636363},
        KindCase{"PamGrayAlphaTransparent",
                 Pam("WIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n", {9, 255, 99, 0}),
                 16, 0x090909, 0x636363, true},
        KindCase{"PamRgbWithoutType", Pam("  WIDTH   2\nHEIGHT 1\n\nDEPTH 3\nMAXVAL 255\n", {1, 2, 3, 4, 5, 6}),
                 24, 0x010203, 0x040506},
        KindCase{"PamRgbAlphaOpaque",
                 Pam("WIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n", {1, 2, 3, 255, 4, 5, 6, 255}),
                 32, 0x010203, 0x040506},
        KindCase{"PamRgbAlphaSixteenBits",
                 Pam("WIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\n",
                     Wide({257, 514, 771, 65535, 1028, 1285, 1542, 65534})),
                 64, 0x010203, 0x040506, true, true}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// Refusals of the text forms and PAM, each by its own check.
struct KindRefusal {
  const char* name;
  // A complete file, built with Text, BuildPnm or Pam.
  Bytes file;
  LoadCheck check;
};

class PnmKindRefusalTest : public testing::TestWithParam<KindRefusal> {};

// Only the check is compared; the failure kind is left out here.
TEST_P(PnmKindRefusalTest, IsRefused) {
  const KindRefusal& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, c.file), 0);
  EXPECT_EQ(picture.FailedCheck, c.check) << DescribeLoadCheck(picture.FailedCheck);
}

// The PAM cases show each rule's check: a tuple type that does not fit the depth or maximum, or is
// unknown, gives PamTupleType; a depth of 5 gives PamDepth; a repeated, missing or unknown keyword
// gives PamHeaderLine; a header without ENDHDR is cut; and five bytes for a 2 x 1 RGB picture are
// beyond the file. SixteenBitAboveMaximum has 1001 over a maximum of 1000.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PnmKindRefusalTest,
    testing::Values(
        // Three million samples cannot stand in a few bytes: refused before
        // anything is allocated.
        KindRefusal{"PlainClaimBeyondFile", Text("P3 1000 1000 255\n1 2 3\n"), LoadCheck::PnmSamplesBeyondFile},
        KindRefusal{"PlainTooFewBytes", Text("P2 2 1 255\n12"), LoadCheck::PnmSamplesBeyondFile},
        KindRefusal{"PlainNotANumber", Text("P2 2 1 255\n1 x\n"), LoadCheck::PnmSampleMissing},
        KindRefusal{"PlainAboveMaximum", Text("P2 2 1 100\n1 101\n"), LoadCheck::PnmSampleAboveMaximum},
        KindRefusal{"SixteenBitAboveMaximum", BuildPnm("P5 2 1 1000\n", Wide({1, 1001})),
                    LoadCheck::PnmSampleAboveMaximum},
        KindRefusal{"PamTypeForOtherDepth", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n", Bytes(6)),
                    LoadCheck::PamTupleType},
        KindRefusal{"PamUnknownType", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE CMYK\n", Bytes(2)),
                    LoadCheck::PamTupleType},
        KindRefusal{"PamBlackAndWhiteAbove1",
                    Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\n", Bytes(2)),
                    LoadCheck::PamTupleType},
        KindRefusal{"PamDepthFive", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\n", Bytes(10)), LoadCheck::PamDepth},
        KindRefusal{"PamWidthTwice", Pam("WIDTH 2\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", Bytes(2)),
                    LoadCheck::PamHeaderLine},
        KindRefusal{"PamMaximumMissing", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\n", Bytes(2)), LoadCheck::PamHeaderLine},
        KindRefusal{"PamUnknownKeyword", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nCOLOUR red\n", Bytes(2)),
                    LoadCheck::PamHeaderLine},
        KindRefusal{"PamNoEnd", Text("P7\nWIDTH 2\nHEIGHT 1\n"), LoadCheck::PnmHeaderCut},
        KindRefusal{"PamSamplesShort", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\n", Bytes(5)),
                    LoadCheck::PnmSamplesBeyondFile}),
    [](const testing::TestParamInfo<KindRefusal>& info) { return std::string(info.param.name); });

// The sample bound is checked before the planes are: nothing is allocated.
TEST(PnmTextTest, ClaimBeyondTheFileAllocatesNothing) {
  // 40000 * 40000 = 1600000000 text samples claimed against three numbers.
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, Text("P2 40000 40000 255\n1 2 3\n")), 0);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::PnmSamplesBeyondFile);
  // Red stays null, so the refusal came before the planes were allocated.
  EXPECT_EQ(picture.Red, nullptr);
}

}  // namespace
