// The hot paths one at a time, on pictures made in code: loading each BMP
// depth, the census and its sort, each writer, and the census with the
// writer after it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/Pictures.h"
#include "core/Census.h"
#include "core/KRgb.h"
#include "writers/BmpWriters.h"

namespace {

// Every benchmark's picture is 1024 x 768, that is 786432 pixels; the byte and item counts below
// are multiples of this.
constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// Gives a path for name inside one folder, made by mkdtemp on the first call and shared by all
// later calls; the process aborts when that folder cannot be made.
std::string Scratch(const std::string& name) {
  static const std::string folder = [] {
    std::string pattern = "/tmp/quelvan-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder + "/" + name;
}

// Colours to scatter over a picture of the given depth: every palette entry at 8 bits or less (8
// gives 256), otherwise 100000.
std::uint32_t ColorsForDepth(int bitCount) { return bitCount <= 8 ? (1u << bitCount) : 100000u; }

void BM_Load(benchmark::State& state) {
  const int bitCount = int(state.range(0));
  const std::string path = Scratch("load" + std::to_string(bitCount) + ".bmp");
  if (!WritePictureFile(path, kWidth, kHeight, bitCount, ScatteredColors(ColorsForDepth(bitCount)))) {
    state.SkipWithError("cannot write the picture");
    return;
  }
  for (auto _ : state) {
    KRgb picture;
    if (picture.Load(path.c_str()) != 1) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(picture.Red);
  }
  // Counts three bytes per pixel, one per colour plane filled, whatever the file's depth, so the
  // rates of the six depths compare directly.
  state.SetBytesProcessed(state.iterations() * std::int64_t(kWidth) * kHeight * 3);
  unlink(path.c_str());
}
BENCHMARK(BM_Load)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_CountColors(benchmark::State& state) {
  KRgb picture;
  FillPicture(picture, kWidth, kHeight, 24, ScatteredColors(std::uint32_t(state.range(0))));
  // DoNotOptimize keeps the census from being dropped as an unused result.
  for (auto _ : state) benchmark::DoNotOptimize(CountColors(picture));
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_CountColors)->Arg(2)->Arg(16)->Arg(256)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ShellSort(benchmark::State& state) {
  KRgb picture;
  FillPicture(picture, kWidth, kHeight, 24, ScatteredColors(std::uint32_t(state.range(0))));
  const std::int32_t n = kWidth * kHeight;
  std::vector<std::int32_t> unsorted(static_cast<std::size_t>(n));
  FillColorKeys(picture, unsorted.data());
  std::vector<std::int32_t> keys(unsorted.size());
  for (auto _ : state) {
    // Refilling the keys is left out of the timing; without the copy, every iteration after the
    // first would sort keys already in order.
    state.PauseTiming();
    std::copy(unsorted.begin(), unsorted.end(), keys.begin());
    state.ResumeTiming();
    ShellSort(keys.data(), n);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ShellSort)->Arg(2)->Arg(16)->Arg(256)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const int depth = int(state.range(0));
  KRgb picture;
  // Depth 24 scatters 100000 colours; each palette depth gets exactly as many colours as its
  // palette holds, for example 16 at depth 4.
  FillPicture(picture, kWidth, kHeight, 32, ScatteredColors(depth == 24 ? 100000u : 1u << depth));
  const std::string path = Scratch("write" + std::to_string(depth) + ".bmp");
  // Makes the file exist before the timed loop, as WritePictureFile does before its palette
  // writers.
  WriteDirectBmp(path, 1, 1, 24, ScatteredColors(1));
  for (auto _ : state) {
    int result = 0;
    switch (depth) {
      case 1: result = WriteBmp1(picture, path.c_str()); break;
      case 4: result = WriteBmp4(picture, path.c_str()); break;
      case 8: result = WriteBmp8(picture, path.c_str()); break;
      default: result = WriteBmp24(picture, path.c_str()); break;
    }
    if (result != 1) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
  unlink(path.c_str());
}
BENCHMARK(BM_Write)->Arg(1)->Arg(4)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond);

// The census followed by the palette writer, as a file takes them: the
// writer takes the palette the census kept.
void BM_CountThenWrite(benchmark::State& state) {
  const auto colors = std::uint32_t(state.range(0));
  // The smallest palette depth that holds the count: 2 gives 1 bit, 12 gives 4, and 200 gives 8.
  const int depth = colors <= 2 ? 1 : colors <= 16 ? 4 : 8;
  KRgb picture;
  FillPicture(picture, kWidth, kHeight, 24, PlasmaColors(kWidth, kHeight, colors, 1));
  const std::string path = Scratch("count-write" + std::to_string(colors) + ".bmp");
  WriteDirectBmp(path, 1, 1, 24, ScatteredColors(1));
  for (auto _ : state) {
    // The plasma uses every one of its colours, so the census must return exactly the argument;
    // any other count ends the run as an error.
    if (CountColors(picture) != std::int32_t(colors)) state.SkipWithError("wrong count");
    const int result = depth == 1 ? WriteBmp1(picture, path.c_str())
                       : depth == 4 ? WriteBmp4(picture, path.c_str())
                                    : WriteBmp8(picture, path.c_str());
    if (result != 1) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
  unlink(path.c_str());
}
BENCHMARK(BM_CountThenWrite)->Arg(2)->Arg(12)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
