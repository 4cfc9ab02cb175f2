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
