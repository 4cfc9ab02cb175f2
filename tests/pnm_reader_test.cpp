#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/KRgb.h"
#include "tests/support/TestFiles.h"

namespace {

const Bytes kTwoPixels = {10, 20, 30, 40, 50, 60};
// Samples that cannot be taken for header white space.
const Bytes kLetters = {'A', 'B', 'C', 'D', 'E', 'F'};

// Headers of the same 2 x 1 pixmap, each to be read the same way.
struct HeaderCase {
  const char* name;
  std::string header;
  Bytes samples;
};

class PpmHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(PpmHeaderTest, ReadsTheSamePicture) {
  const HeaderCase& c = GetParam();
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, BuildPnm(c.header, c.samples)), 1);
  EXPECT_EQ(picture.Failure, LoadFailure::None);
  EXPECT_EQ(picture.Width, 2);
  EXPECT_EQ(picture.Height, 1);
  EXPECT_EQ(picture.GetBitCount(), 24);
  const Bytes& s = c.samples;
  EXPECT_EQ(PixelAt(picture, 0, 0), std::uint32_t(s[0] << 16 | s[1] << 8 | s[2]));
  EXPECT_EQ(PixelAt(picture, 1, 0), std::uint32_t(s[3] << 16 | s[4] << 8 | s[5]));
}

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
  unsigned maxValue;
  std::uint8_t sample;
  std::uint8_t expected;
};

class PnmScaleTest : public testing::TestWithParam<ScaleCase> {};

TEST_P(PnmScaleTest, SampleIsScaled) {
  const ScaleCase& c = GetParam();
  const bool pixmap = c.magic == "P6";
  const Bytes samples(pixmap ? 3 : 1, c.sample);
  KRgb picture;
  ASSERT_EQ(
      LoadBytes(picture, BuildPnm(c.magic + " 1 1 " + std::to_string(c.maxValue) + "\n", samples)),
      1);
  const std::uint32_t e = c.expected;
  EXPECT_EQ(PixelAt(picture, 0, 0), e << 16 | e << 8 | e);
}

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

TEST(PnmReaderTest, GraymapFillsThreeEqualPlanesWithoutRowFiller) {
  // Width 3: every row takes exactly 3 bytes.
  const Bytes samples = {0, 1, 2, 13, 14, 15};
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, BuildPnm("P5\n3 2\n15\n", samples)), 1);
  EXPECT_EQ(picture.GetBitCount(), 8);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t expected = std::uint8_t(samples[std::size_t(3 * y + x)] * 17);
      EXPECT_EQ(picture.Red[y][x], expected);
      EXPECT_EQ(picture.Green[y][x], expected);
      EXPECT_EQ(picture.Blue[y][x], expected);
    }
}

TEST(PnmReaderTest, PixmapRowsRunTopToBottom) {
  Bytes samples;
  for (int i = 0; i < 2 * 3 * 3; ++i) samples.push_back(std::uint8_t(i * 10));
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, BuildPnm("P6\n2 3\n255\n", samples)), 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) {
      const int i = 3 * (2 * y + x);
      EXPECT_EQ(PixelAt(picture, x, y),
                std::uint32_t(samples[i] << 16 | samples[i + 1] << 8 | samples[i + 2]));
    }
}

TEST(PnmReaderTest, EmptyPicturesReadNoSamples) {
  for (const char* header : {"P6 0 5 255\n", "P5 5 0 255\n"}) {
    KRgb picture;
    EXPECT_EQ(LoadBytes(picture, BuildPnm(header, {})), 1) << header;
    EXPECT_EQ(std::int64_t{picture.Width} * picture.Height, 0);
    EXPECT_NE(picture.Red, nullptr);
  }
}

// Files that must not load.
struct PnmRefusal {
  const char* name;
  std::string header;
  Bytes samples;
  LoadFailure failure;
  bool planesHeld;  // refused while reading samples, after allocating
};

class PnmRefusalTest : public testing::TestWithParam<PnmRefusal> {};

TEST_P(PnmRefusalTest, IsRefused) {
  const PnmRefusal& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, BuildPnm(c.header, c.samples)), 0);
  EXPECT_EQ(picture.Failure, c.failure);
  EXPECT_EQ(picture.Red != nullptr, c.planesHeld);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, PnmRefusalTest,
    testing::Values(
        PnmRefusal{"OneNumberForTheSize", "P5\n2 x\n255\n", {1, 2}, LoadFailure::Damaged, false},
        PnmRefusal{"NoSize", "P5\n", {}, LoadFailure::Damaged, false},
        PnmRefusal{"NegativeWidth", "P5\n-2 1\n255\n", {1, 2}, LoadFailure::Damaged, false},
        PnmRefusal{"NegativeHeight", "P6\n1 -1\n255\n", {1, 2, 3}, LoadFailure::Damaged, false},
        PnmRefusal{"SizeBeyondInt32", "P5 99999999999 1 255\n", {1}, LoadFailure::Damaged, false},
        PnmRefusal{"EndInComments", "P5\n# nothing else", {}, LoadFailure::Damaged, false},
        PnmRefusal{"EndInCommentsBeforeMaximum", "P5 1 1\n#", {}, LoadFailure::Damaged, false},
        PnmRefusal{"EndAfterMaximum", "P5 1 1 255", {}, LoadFailure::Damaged, false},
        PnmRefusal{"MaximumMissing", "P5 1 1 max\n", {1}, LoadFailure::Damaged, false},
        PnmRefusal{"MaximumZero", "P5 1 1 0\n", {0}, LoadFailure::Damaged, false},
        PnmRefusal{"MaximumSigned", "P5 1 1 +9\n", {0}, LoadFailure::Damaged, false},
        PnmRefusal{"MaximumTwoBytes", "P5 1 1 256\n", {0, 0}, LoadFailure::Unsupported, false},
        PnmRefusal{"MaximumSixteenBits", "P6 1 1 65535\n", Bytes(6, 0), LoadFailure::Unsupported,
                   false},
        PnmRefusal{"MaximumFollowedByText", "P5 1 1 255x\n", {1}, LoadFailure::Damaged, false},
        // The rest of a long line past 255 characters is judged alone.
        PnmRefusal{"LongCommentRestIsHeaderText",
                   "P5\n#" + std::string(300, 'x') + "\n1 1\n255\n",
                   {1},
                   LoadFailure::Damaged,
                   false},
        PnmRefusal{"SamplesCut", "P5 2 2 255\n", {1, 2, 3}, LoadFailure::Damaged, false},
        // No sample bytes to measure, but every row is an allocation.
        PnmRefusal{
            "EmptyRowsBeyondTheFile", "P5 0 2000000000 255\n", {}, LoadFailure::Damaged, false},
        PnmRefusal{
            "PixmapSamplesCut", "P6 2 1 255\n", {1, 2, 3, 4, 5}, LoadFailure::Damaged, false},
        PnmRefusal{
            "HugeClaimInTinyFile", "P6 60000 60000 255\n", {1, 2, 3}, LoadFailure::Damaged, false},
        PnmRefusal{"GraySampleAboveMaximum", "P5 2 1 15\n", {15, 16}, LoadFailure::Damaged, true},
        PnmRefusal{"ColorSampleAboveMaximum", "P6 1 1 1\n", {1, 0, 2}, LoadFailure::Damaged, true}),
    [](const testing::TestParamInfo<PnmRefusal>& info) { return std::string(info.param.name); });

// A read that delivers less than the file's measured length promised (the
// file shrank after it was measured, or a read failed) refuses the file.
struct ShortReadCase {
  const char* name;
  std::string header;
  std::size_t samples;
  std::size_t delivered;  // bytes the reads deliver before they stop
};

class PnmShortReadTest : public testing::TestWithParam<ShortReadCase> {};

TEST_P(PnmShortReadTest, RefusesAsDamaged) {
  const ShortReadCase& c = GetParam();
  Bytes samples;
  for (std::size_t i = 0; i < c.samples; ++i) samples.push_back(std::uint8_t(i + 1));
  const Bytes bytes = BuildPnm(c.header, samples);
  ASSERT_LT(c.delivered, bytes.size());
  const bool pixmap = c.header[1] == '6';
  const auto read = [&](KRgb& picture, std::FILE* file) {
    return pixmap ? picture.ReadPpm(file) : picture.ReadPgm(file);
  };
  for (const ReadFault fault : {ReadFault::EndOfFile, ReadFault::Error}) {
    const Stream stream = ShortStream(bytes, c.delivered, fault);
    KRgb picture;
    EXPECT_EQ(read(picture, stream.get()), 0) << int(fault);
    EXPECT_EQ(picture.Failure, LoadFailure::Damaged) << int(fault);
  }
  const Stream whole = ShortStream(bytes, bytes.size(), ReadFault::Error);
  KRgb picture;
  EXPECT_EQ(read(picture, whole.get()), 1);
}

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

TEST(PnmReaderTest, PictureBeyondTheSignedRangeIsRefusedUnread) {
  const std::string header = "P5 65536 32769 255\n";
  const TempDir dir;
  const std::string path = dir.File("big.pgm");
  WriteFile(path, BuildPnm(header, {}));
  std::filesystem::resize_file(path, header.size() + std::uint64_t{65536} * 32769);
  KRgb picture;
  EXPECT_EQ(picture.Load(path.c_str()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::Unsupported);
  EXPECT_EQ(picture.Red, nullptr);
}

TEST(PnmReaderTest, SkipCommentsStopsAtTheFirstLineWithoutHash) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string text = "# one\nx # two\n12 3\n";
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::rewind(file);
  KRgb picture;
  EXPECT_EQ(picture.SkipComments(file), 1);
  EXPECT_EQ(std::ftell(file), long(text.find("12")));
  // From the last line on there is nothing to skip, and then nothing at all.
  ASSERT_EQ(std::fseek(file, 0, SEEK_END), 0);
  EXPECT_EQ(picture.SkipComments(file), 0);
  std::fclose(file);
}

}  // namespace
