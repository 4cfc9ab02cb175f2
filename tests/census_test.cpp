#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "core/Census.h"
#include "core/KRgb.h"
#include "tests/support/TestFiles.h"

namespace {

struct SortCase {
  const char* name;
  std::vector<std::int32_t> input;
  std::int32_t n;
  std::vector<std::int32_t> expected;
};

class ShellSortTest : public testing::TestWithParam<SortCase> {};

TEST_P(ShellSortTest, SortsTheFirstNAscending) {
  std::vector<std::int32_t> keys = GetParam().input;
  ShellSort(keys.data(), GetParam().n);
  EXPECT_EQ(keys, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSortTest,
    testing::Values(SortCase{"Duplicates", {5, 3, 5, 1}, 4, {1, 3, 5, 5}},
                    SortCase{"OnlyFirstTwo", {3, 2, 1}, 2, {2, 3, 1}},
                    SortCase{"NoneAtAll", {3, 2, 1}, 0, {3, 2, 1}},
                    SortCase{"OneElement", {3, 2, 1}, 1, {3, 2, 1}},
                    SortCase{"RedAfterBlue", {16711680, 255}, 2, {255, 16711680}},
                    SortCase{"SixUsesGapFour", {6, 5, 4, 3, 2, 1}, 6, {1, 2, 3, 4, 5, 6}}),
    [](const testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// Every gap the sort can use, smallest first.
constexpr std::int32_t kGapSequence[] = {1,        4,        13,        40,        121,       364,      1093,
                                         3280,     9841,     29524,     88573,     265720,    797161,   2391484,
                                         7174453,  21523360, 64570081,  193710244, 581130733, 1743392200};

std::vector<std::int32_t> GapsFor(std::int32_t n) {
  const ShellGaps gaps = ShellSortGaps(n);
  return {gaps.Gap.begin(), gaps.Gap.begin() + gaps.Count};
}

TEST(ShellSortGapsTest, SmallSizesUseTheTabledGaps) {
  const struct {
    std::int32_t n;
    std::vector<std::int32_t> gaps;
  } cases[] = {{0, {1}},           {1, {1}},           {5, {1}},
               {6, {4, 1}},        {14, {4, 1}},       {15, {13, 4, 1}},
               {41, {13, 4, 1}},   {42, {40, 13, 4, 1}}, {122, {40, 13, 4, 1}},
               {123, {121, 40, 13, 4, 1}}, {365, {121, 40, 13, 4, 1}}, {366, {364, 121, 40, 13, 4, 1}}};
  for (const auto& c : cases) EXPECT_EQ(GapsFor(c.n), c.gaps) << "n = " << c.n;
}

TEST(ShellSortGapsTest, FirstGapIsTheFirstNotBelowAThird) {
  // Gap g is below n / 3 from n = 3g + 3 on, which is where the next gap
  // takes over as the first; all smaller gaps follow in descending order.
  for (int k = 1; k < 20; ++k) {
    const std::int32_t below = kGapSequence[k - 1];
    for (std::int32_t n : {3 * below + 2, 3 * below + 3}) {
      const int first = n == 3 * below + 2 ? k - 1 : k;
      std::vector<std::int32_t> expected(std::make_reverse_iterator(kGapSequence + first + 1),
                                         std::make_reverse_iterator(kGapSequence));
      EXPECT_EQ(GapsFor(n), expected) << "n = " << n;
    }
  }
  EXPECT_EQ(GapsFor(INT32_MAX).front(), kGapSequence[19]);
  EXPECT_EQ(GapsFor(INT32_MAX).size(), 20u);
}

using SortFunction = void (*)(std::int32_t*, std::int32_t);

class ShellSortVariantTest : public testing::TestWithParam<SortFunction> {};

TEST_P(ShellSortVariantTest, AgreesWithStdSortAcrossGapSequences) {
  // Sizes on both sides of each change of the first gap (5/6, 14/15, 41/42,
  // 122/123, 365/366), rows shorter and longer than a vector, keys over the
  // whole signed range, and a large array with many equal keys.
  std::mt19937 random(7);
  for (std::int32_t n : {5, 6, 14, 15, 41, 42, 122, 123, 365, 366, 1000, 100000}) {
    std::vector<std::int32_t> keys(n);
    for (auto& key : keys) key = n < 1000 ? std::int32_t(random()) : std::int32_t(random() % 300);
    std::vector<std::int32_t> expected = keys;
    std::sort(expected.begin(), expected.end());
    GetParam()(keys.data(), n);
    EXPECT_EQ(keys, expected) << "n = " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, ShellSortVariantTest,
                         testing::Values(&ShellSort, &ShellSortPortable),
                         [](const testing::TestParamInfo<SortFunction>& info) {
                           return info.param == &ShellSort ? "Dispatched" : "Portable";
                         });

struct CensusCase {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  std::function<std::uint32_t(int, int)> rgb;
  std::int32_t colors;
};

class CountColorsTest : public testing::TestWithParam<CensusCase> {};

// The count, and the palette the census keeps with the picture: the distinct
// keys ascending when there are at most 256 of them, none otherwise (nor for
// a picture without pixels).
TEST_P(CountColorsTest, CountsDistinctColoursAndKeepsAPaletteOfAtMost256) {
  const CensusCase& c = GetParam();
  KRgb picture;
  FillPicture(picture, c.width, c.height, 24, c.rgb);
  EXPECT_EQ(CountColors(picture), c.colors);

  std::set<std::int32_t> distinct;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x) distinct.insert(std::int32_t(c.rgb(x, y)));
  if (distinct.empty() || distinct.size() > 256) {
    EXPECT_EQ(picture.Census.Count, 0);
  } else {
    ASSERT_EQ(picture.Census.Count, int(distinct.size()));
    EXPECT_TRUE(std::equal(distinct.begin(), distinct.end(), picture.Census.Keys.begin()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountColorsTest,
    testing::Values(
        CensusCase{"OnePixel", 1, 1, [](int, int) { return 0x123456u; }, 1},
        CensusCase{"OneColour", 7, 5, [](int, int) { return 0xFFFFFFu; }, 1},
        CensusCase{"NoColumns", 0, 3, [](int, int) { return 0u; }, 1},
        CensusCase{"NoRows", 3, 0, [](int, int) { return 0u; }, 1},
        CensusCase{"TwoByTwoStripes", 2, 2, [](int x, int) { return x ? 0x0000FFu : 0xFF0000u; }, 2},
        CensusCase{"BlueOneStepApart", 2, 1, [](int x, int) { return 1u + std::uint32_t(x); }, 2},
        CensusCase{"ChannelsNotMixed", 3, 1,
                   [](int x, int) { return 0x010000u >> (8 * std::uint32_t(x)); }, 3},
        CensusCase{"Greys", 10, 10,
                   [](int x, int y) { return 0x010101u * std::uint32_t((x + y) % 3 * 127 + (x + y) % 3 / 2); }, 3},
        CensusCase{"Gradient", 256, 4,
                   [](int x, int y) { return std::uint32_t(x) << (8 * std::uint32_t(y % 3)); }, 3 * 255 + 1},
        // Large enough for the keys to be filled and sorted in pieces, and
        // for the sorted keys to be compared in many stretches: the palette
        // is complete at 256 colours, and the 257th empties it.
        CensusCase{"Large256", 641, 479,
                   [](int x, int y) { return std::uint32_t((x / 3 + y * 7) % 256) * 0x010101u; }, 256},
        CensusCase{"Large257", 641, 479,
                   [](int x, int y) { return x == 640 && y == 478 ? 0xFFFFFEu : std::uint32_t((x / 3 + y * 7) % 256) * 0x010101u; },
                   257},
        // Few colours, each in one stretch of the sorted keys of its own.
        CensusCase{"LargeBands", 641, 479, [](int, int y) { return std::uint32_t(y / 20) << 8; }, 24},
        CensusCase{"LargeRepeatingTiles", 641, 479,
                   [](int x, int y) { return std::uint32_t(x % 256) << 16 | std::uint32_t(y % 200); }, 256 * 200}),
    [](const testing::TestParamInfo<CensusCase>& info) { return std::string(info.param.name); });

TEST(FillColorKeysTest, PutsEveryPixelsKeyAtItsRowAndColumn) {
  // A picture large enough to be filled in blocks of rows, with a height that
  // does not divide evenly and a key of its own for every pixel.
  for (const auto& [width, height] : {std::pair{3, 2}, std::pair{1001, 333}}) {
    KRgb picture;
    FillPicture(picture, width, height, 24,
                [](int x, int y) { return std::uint32_t(y) << 12 | std::uint32_t(x); });
    std::vector<std::int32_t> keys(std::size_t(width) * std::size_t(height), -1);
    FillColorKeys(picture, keys.data());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        ASSERT_EQ(keys[std::size_t(y) * std::size_t(width) + std::size_t(x)], std::int32_t(PixelAt(picture, x, y)))
            << x << ", " << y;
  }
}

TEST(CountColorsTest, ACensusOfManyColoursEmptiesThePaletteAnEarlierOneKept) {
  KRgb picture;
  FillPicture(picture, 40, 20, 24, [](int x, int) { return std::uint32_t(x % 4); });
  ASSERT_EQ(CountColors(picture), 4);
  ASSERT_EQ(picture.Census.Count, 4);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      picture.Red[y][x] = std::uint8_t(x);
      picture.Green[y][x] = std::uint8_t(y);
    }
  EXPECT_EQ(CountColors(picture), 800);
  EXPECT_EQ(picture.Census.Count, 0);
}

TEST(CountColorsTest, LeavesThePlanesAsTheyWere) {
  KRgb picture;
  FillPicture(picture, 9, 4, 24, [](int x, int y) { return std::uint32_t(9 - x) * 0x010203u + std::uint32_t(y); });
  CountColors(picture);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(PixelAt(picture, x, y), std::uint32_t(9 - x) * 0x010203u + std::uint32_t(y));
}

}  // namespace
