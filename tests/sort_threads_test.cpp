#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Census.h"
#include "core/SortThreads.h"

namespace {

using Keys = std::vector<std::int32_t>;

// What a pass with gap h must leave: every chain in ascending order. Sorting
// each chain on its own is a different road to that result than insertion.
void ReferencePass(Keys& keys, std::int32_t h) {
  Keys chain;
  for (std::size_t c = 0; c < std::size_t(h) && c < keys.size(); ++c) {
    chain.clear();
    for (std::size_t i = c; i < keys.size(); i += std::size_t(h)) chain.push_back(keys[i]);
    std::sort(chain.begin(), chain.end());
    for (std::size_t i = c, k = 0; i < keys.size(); i += std::size_t(h)) keys[i] = chain[k++];
  }
}

enum class Pattern { Random, FewValues, Descending, PictureRuns, NearlySorted };

Keys MakeKeys(Pattern pattern, std::int32_t n) {
  std::mt19937 random(std::uint32_t(n) * 31u + std::uint32_t(pattern));
  Keys keys(static_cast<std::size_t>(n));
  switch (pattern) {
    case Pattern::Random:
      for (auto& key : keys) key = std::int32_t(random());
      break;
    case Pattern::FewValues:
      for (auto& key : keys) key = std::int32_t(random() % 300);
      break;
    case Pattern::Descending:
      for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = n - std::int32_t(i);
      break;
    case Pattern::PictureRuns:
      // Runs of one colour key from a small palette, as rows of a picture.
      for (std::size_t i = 0; i < keys.size();) {
        const std::int32_t key = std::int32_t(random() % 200) * 83'000;
        for (std::uint32_t run = 1 + random() % 600; run > 0 && i < keys.size(); --run) keys[i++] = key;
      }
      break;
    case Pattern::NearlySorted:
      for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = std::int32_t(i / 3);
      for (int swaps = 0; swaps < 50; ++swaps) std::swap(keys[random() % keys.size()], keys[random() % keys.size()]);
      break;
  }
  return keys;
}

struct PassCase {
  const char* name;
  Pattern pattern;
  std::int32_t n;
  std::vector<int> parts;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class ShellSortPassTest : public testing::TestWithParam<PassCase> {};

// Every pass, whatever the number of pieces it is split into, leaves the
// array that the pass on one thread and the reference pass leave, and after
// the last pass the array is the one std::sort makes.
TEST_P(ShellSortPassTest, EveryPassLeavesTheArrayOfTheOneThreadPass) {
  const PassCase& c = GetParam();
  Keys keys = MakeKeys(c.pattern, c.n);
  Keys expected = keys;
  std::sort(expected.begin(), expected.end());
  const ShellGaps gaps = ShellSortGaps(c.n);
  for (int pass = 0; pass < gaps.Count; ++pass) {
    const std::int32_t h = gaps.Gap[pass];
    Keys reference = keys;
    ReferencePass(reference, h);
    for (int parts : c.parts) {
      Keys split = keys;
      ShellSortPass(split.data(), c.n, h, parts);
      ASSERT_TRUE(split == reference) << "gap " << h << ", " << parts << " parts";
    }
    keys = std::move(reference);
  }
  EXPECT_TRUE(keys == expected);

  // The whole sort, split as the machine allows, and on one thread.
  Keys whole = MakeKeys(c.pattern, c.n);
  ShellSort(whole.data(), c.n);
  EXPECT_TRUE(whole == expected);
  Keys portable = MakeKeys(c.pattern, c.n);
  ShellSortPortable(portable.data(), c.n);
  EXPECT_TRUE(portable == expected);
}

// Sizes on both sides of where a narrow pass is first cut into two and into
// four blocks of rows (65536, 131072 keys, which is also where ShellSort
// starts to split), rows that do not fill the last block, and arrays of one
// to three million keys, where the wide passes are cut into bands of chains.
const std::vector<int> kAllParts = {1, 2, 3, 4, 7, 64};
const std::vector<int> kFewParts = {3};

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSortPassTest,
    testing::Values(PassCase{"RandomBelowTwoBlocks", Pattern::Random, 65535, kAllParts},
                    PassCase{"RandomTwoBlocks", Pattern::Random, 65536, kAllParts},
                    PassCase{"RandomTwoBlocksAndABit", Pattern::Random, 65537, kAllParts},
                    PassCase{"DescendingBelowFourBlocks", Pattern::Descending, 131071, kAllParts},
                    PassCase{"FewValuesFourBlocks", Pattern::FewValues, 131072, kAllParts},
                    PassCase{"NearlySortedFourBlocks", Pattern::NearlySorted, 131073, kAllParts},
                    PassCase{"PictureRunsOddSize", Pattern::PictureRuns, 299'999, kAllParts},
                    PassCase{"RandomOneMillion", Pattern::Random, 1'000'003, kFewParts},
                    PassCase{"FewValuesTwoMillion", Pattern::FewValues, 2'000'000, kFewParts},
                    PassCase{"PictureRunsThreeMillion", Pattern::PictureRuns, 3'000'001, kFewParts}),
    [](const testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

// A narrow pass over 4 * 2^15 keys in two parts is cut into four blocks of
// rows, block k starting at row rows * k / 4, and the blocks are stitched
// from the second one's start on. Every key of a row here has the value its
// block's rule gives that row, so a row moves in the stitch exactly when its
// value is below the value of the row before it at that moment. The first
// block is 0 but for its last row, 100, so that a row of the next block
// that moves goes down one row only.
struct StitchCase {
  const char* name;
  // The value of row `row` of block `block` (1 to 3), which has `rows` rows.
  std::int32_t (*value)(int block, std::int64_t row, std::int64_t rows);
};

void PrintTo(const StitchCase& c, std::ostream* os) { *os << c.name; }

class ShellSortStitchTest : public testing::TestWithParam<StitchCase> {};

TEST_P(ShellSortStitchTest, BlocksJoinAsInTheOneThreadPass) {
  constexpr std::int32_t kN = 4 << 15;
  constexpr int kBlocks = 4;
  for (const std::int32_t h : {1, 4, 13, 40, 121}) {
    const std::int64_t rows = (kN + h - 1) / h;
    Keys keys(std::size_t{kN});
    for (int block = 0; block < kBlocks; ++block) {
      const std::int64_t first = rows * block / kBlocks;
      const std::int64_t last = rows * (block + 1) / kBlocks;
      for (std::int64_t row = first; row < last; ++row) {
        const std::int32_t value =
            block == 0 ? (row == last - 1 ? 100 : 0) : GetParam().value(block, row - first, last - first);
        for (std::int64_t i = row * h; i < std::min<std::int64_t>((row + 1) * h, kN); ++i)
          keys[std::size_t(i)] = value;
      }
    }
    Keys reference = keys;
    ReferencePass(reference, h);
    ShellSortPass(keys.data(), kN, h, 2);
    EXPECT_TRUE(keys == reference) << "gap " << h;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellSortStitchTest,
    testing::Values(
        // Every row of the second block moves; the third block's first row
        // stays, so the stitch skips to the fourth block, whose rows all move
        // again.
        StitchCase{"AllRowsMoveAndStopAtTheNextBlock",
                   [](int block, std::int64_t row, std::int64_t rows) {
                     if (block == 2) return row == rows - 1 ? 200 : 100;
                     return block == 1 ? 50 : 150;
                   }},
        // Every row of the second block but its last moves; the last stays,
        // and the third block, never compared with it, is still stitched.
        StitchCase{"AllRowsButTheLastMove",
                   [](int block, std::int64_t row, std::int64_t rows) {
                     if (block == 1) return row == rows - 1 ? 100 : 50;
                     return block == 2 ? 70 : 100;
                   }},
        // The moves run through the second and third blocks and end inside
        // the fourth.
        StitchCase{"MovesCrossTwoBlockStarts",
                   [](int block, std::int64_t row, std::int64_t) {
                     if (block == 3) return row < 5 ? 70 : 100;
                     return block == 1 ? 50 : 60;
                   }}),
    [](const testing::TestParamInfo<StitchCase>& info) { return std::string(info.param.name); });

TEST(ShellSortThreadsTest, CallersAtOnceEachGetTheirOwnArraySorted) {
  // More callers than processors, all splitting their passes: whoever finds
  // no free helper sorts alone, and no caller's keys mix with another's.
  constexpr int kCallers = 4;
  std::vector<Keys> arrays;
  for (int k = 0; k < kCallers; ++k) arrays.push_back(MakeKeys(Pattern(k % 5), 400'000 + k));
  std::vector<Keys> expected = arrays;
  for (Keys& keys : expected) std::sort(keys.begin(), keys.end());
  {
    std::vector<std::jthread> callers;
    for (int k = 0; k < kCallers; ++k)
      callers.emplace_back([&arrays, k] {
        Keys& keys = arrays[std::size_t(k)];
        const ShellGaps gaps = ShellSortGaps(std::int32_t(keys.size()));
        for (int pass = 0; pass < gaps.Count; ++pass)
          ShellSortPass(keys.data(), std::int32_t(keys.size()), gaps.Gap[pass], 4);
      });
  }
  for (int k = 0; k < kCallers; ++k) EXPECT_TRUE(arrays[std::size_t(k)] == expected[std::size_t(k)]) << k;
}

TEST(RunPiecesTest, RunsEveryPieceOnce) {
  for (int count : {0, 1, 2, 3, 100}) {
    std::vector<std::atomic<int>> runs(std::size_t(count) + 1);
    RunPieces(count, [&runs](int k) { runs[std::size_t(k)].fetch_add(1); });
    for (int k = 0; k < count; ++k) EXPECT_EQ(runs[std::size_t(k)].load(), 1) << count << " pieces, piece " << k;
    EXPECT_EQ(runs[std::size_t(count)].load(), 0);
  }
}

TEST(RunPiecesTest, AChildMadeByForkRunsThePiecesItself) {
  // The helpers exist in the parent first; the child has none of them and
  // must not wait for them.
  RunPieces(8, [](int) {});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int runs[8] = {};
    RunPieces(8, [&runs](int k) { ++runs[k]; });
    _exit(std::all_of(std::begin(runs), std::end(runs), [](int r) { return r == 1; }) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
