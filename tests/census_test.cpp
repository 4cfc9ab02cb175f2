#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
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

TEST_P(CountColorsTest, CountsDistinctColours) {
  const CensusCase& c = GetParam();
  KRgb picture;
  FillPicture(picture, c.width, c.height, 24, c.rgb);
  EXPECT_EQ(CountColors(picture), c.colors);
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
                   [](int x, int y) { return std::uint32_t(x) << (8 * std::uint32_t(y % 3)); }, 3 * 255 + 1}),
    [](const testing::TestParamInfo<CensusCase>& info) { return std::string(info.param.name); });

TEST(CountColorsTest, LeavesThePlanesAsTheyWere) {
  KRgb picture;
  FillPicture(picture, 9, 4, 24, [](int x, int y) { return std::uint32_t(9 - x) * 0x010203u + std::uint32_t(y); });
  CountColors(picture);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(PixelAt(picture, x, y), std::uint32_t(9 - x) * 0x010203u + std::uint32_t(y));
}

}  // namespace
