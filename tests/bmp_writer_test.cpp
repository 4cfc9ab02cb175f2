// The BMP header writer and the pixel writers: byte-exact files for small
// pictures built in memory, the palette limits, and round trips through Load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>

#include "core/Census.h"
#include "core/KRgb.h"
#include "core/SizeMath.h"
#include "tests/support/TestFiles.h"
#include "writers/BmpWriters.h"

namespace {

// No single allocation above this is granted in this program: a writer that
// sized a buffer by a width that no row backs would ask for gigabytes.
constexpr std::size_t kLargestAllocation = std::size_t{64} << 20;

void* Allocate(std::size_t size) {
  if (size > kLargestAllocation) throw std::bad_alloc();
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// A failing case prints as its name rather than as the bytes of its struct.
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

using Pixels = std::function<std::uint32_t(int x, int y)>;
using Writer = int (*)(const KRgb&, const char*);

struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

Bytes StreamContents(std::FILE* file) {
  std::rewind(file);
  Bytes bytes;
  for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(std::uint8_t(c));
  return bytes;
}

Writer WriterFor(int depth) {
  switch (depth) {
    case 1: return WriteBmp1;
    case 4: return WriteBmp4;
    case 8: return WriteBmp8;
    default: return WriteBmp24;
  }
}

// A picture with only a size, for the header writer, which reads nothing else.
struct SizedPicture : KRgb {
  SizedPicture(std::int32_t width, std::int32_t height) {
    Width = width;
    Height = height;
  }
};

// ---------------------------------------------------------------- WriteInt32

struct Int32Case {
  const char* name;
  std::int32_t value;
  Bytes bytes;
};

class WriteInt32Test : public testing::TestWithParam<Int32Case> {};

TEST_P(WriteInt32Test, WritesTwosComplementLeastSignificantFirst) {
  Stream file(std::tmpfile());
  ASSERT_TRUE(file);
  EXPECT_EQ(WriteInt32(GetParam().value, file.get()), 1);
  EXPECT_EQ(StreamContents(file.get()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WriteInt32Test,
    testing::Values(Int32Case{"Zero", 0, {0, 0, 0, 0}},
                    Int32Case{"MinusOne", -1, {0xFF, 0xFF, 0xFF, 0xFF}},
                    Int32Case{"MinusTwo", -2, {0xFE, 0xFF, 0xFF, 0xFF}},
                    Int32Case{"Width65536", 65536, {0x00, 0x00, 0x01, 0x00}},
                    Int32Case{"Mixed", 0x12345678, {0x78, 0x56, 0x34, 0x12}},
                    Int32Case{"Largest", std::numeric_limits<std::int32_t>::max(), {0xFF, 0xFF, 0xFF, 0x7F}},
                    Int32Case{"Smallest", std::numeric_limits<std::int32_t>::min(), {0x00, 0x00, 0x00, 0x80}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ WriteBmpHeader

struct HeaderCase {
  const char* name;
  std::int32_t width, height;
  int depth, paletteCount;
  std::uint32_t bfSize, bfOffBits, biSizeImage, biClrUsed;
};

class WriteBmpHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(WriteBmpHeaderTest, WritesEveryField) {
  const HeaderCase& c = GetParam();
  Stream file(std::tmpfile());
  ASSERT_TRUE(file);
  // Whatever stood in the stream before, the header goes to its start.
  std::fputs("previous contents that the header overwrites, sixty bytes long....", file.get());
  SizedPicture picture(c.width, c.height);
  ASSERT_EQ(WriteBmpHeader(picture, file.get(), c.depth, c.paletteCount), 1);
  EXPECT_EQ(std::ftell(file.get()), 54);
  const Bytes h = StreamContents(file.get());
  EXPECT_EQ(h[0], 0x42);
  EXPECT_EQ(h[1], 0x4D);
  EXPECT_EQ(U32At(h, 2), c.bfSize);
  EXPECT_EQ(U16At(h, 6), 0);
  EXPECT_EQ(U16At(h, 8), 0);
  EXPECT_EQ(U32At(h, 10), c.bfOffBits);
  EXPECT_EQ(U32At(h, 14), 40u);
  EXPECT_EQ(U32At(h, 18), std::uint32_t(c.width));
  EXPECT_EQ(U32At(h, 22), std::uint32_t(c.height));
  EXPECT_EQ(h[26], 1);
  EXPECT_EQ(h[27], 0);
  EXPECT_EQ(U16At(h, 28), c.depth);
  EXPECT_EQ(U32At(h, 30), 0u);
  EXPECT_EQ(U32At(h, 34), c.biSizeImage);
  EXPECT_EQ(U32At(h, 38), 0u);
  EXPECT_EQ(U32At(h, 42), 0u);
  EXPECT_EQ(U32At(h, 46), c.biClrUsed);
  EXPECT_EQ(U32At(h, 50), 0u);
  EXPECT_EQ(BmpFileSize(c.width, c.height, c.depth, c.paletteCount), c.bfSize);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, WriteBmpHeaderTest,
    testing::Values(
        HeaderCase{"Square256At8", 256, 256, 8, 256, 66614, 1078, 65536, 256},
        HeaderCase{"OneEntryAt1", 5, 2, 1, 1, 66, 58, 8, 1},
        HeaderCase{"OnePixelWideAt1", 1, 7, 1, 2, 62 + 28, 62, 28, 2},
        HeaderCase{"Width33At1", 33, 1, 1, 2, 62 + 8, 62, 8, 2},
        HeaderCase{"Width9At4", 9, 2, 4, 16, 118 + 16, 118, 16, 16},
        HeaderCase{"Width101At4", 101, 1, 4, 3, 66 + 52, 66, 52, 3},
        HeaderCase{"Width5At8", 5, 3, 8, 4, 70 + 24, 70, 24, 4},
        HeaderCase{"Width0At1", 0, 3, 1, 1, 58 + 12, 58, 12, 1},
        HeaderCase{"Width0At24", 0, 3, 24, 0, 54 + 12, 54, 12, 0},
        HeaderCase{"Height0At8", 7, 0, 8, 1, 58, 58, 0, 1},
        HeaderCase{"Width101At24", 101, 2, 24, 0, 54 + 608, 54, 608, 0},
        HeaderCase{"PaletteIgnoredAt24", 3, 2, 24, 7, 54 + 24, 54, 24, 0},
        HeaderCase{"Width65536At1", 65536, 1, 1, 2, 62 + 8192, 62, 8192, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteBmpHeaderBytes, Square256At8MatchesByteForByte) {
  Stream file(std::tmpfile());
  ASSERT_TRUE(file);
  SizedPicture picture(256, 256);
  ASSERT_EQ(WriteBmpHeader(picture, file.get(), 8, 256), 1);
  const Bytes expected = {
      0x42, 0x4D, 0x36, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0x04, 0x00, 0x00,  // file
      0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // size, w, h
      0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,  // planes..image
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // resolution
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};                         // colours
  EXPECT_EQ(StreamContents(file.get()), expected);
}

struct RefusedHeaderCase {
  const char* name;
  std::int32_t width, height;
  int depth, paletteCount;
};

class WriteBmpHeaderRefusalTest : public testing::TestWithParam<RefusedHeaderCase> {};

TEST_P(WriteBmpHeaderRefusalTest, WritesNothingAndKeepsPosition) {
  const RefusedHeaderCase& c = GetParam();
  Stream file(std::tmpfile());
  ASSERT_TRUE(file);
  std::fputs("abc", file.get());
  SizedPicture picture(c.width, c.height);
  EXPECT_EQ(WriteBmpHeader(picture, file.get(), c.depth, c.paletteCount), 0);
  EXPECT_EQ(std::ftell(file.get()), 3);
  EXPECT_EQ(StreamContents(file.get()), (Bytes{'a', 'b', 'c'}));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, WriteBmpHeaderRefusalTest,
    testing::Values(RefusedHeaderCase{"Depth16", 4, 4, 16, 0},
                    RefusedHeaderCase{"Depth32", 4, 4, 32, 0},
                    RefusedHeaderCase{"Depth0", 4, 4, 0, 0},
                    RefusedHeaderCase{"Depth2", 4, 4, 2, 2},
                    RefusedHeaderCase{"NegativePalette", 4, 4, 8, -1},
                    RefusedHeaderCase{"NegativeHeight", 4, -4, 8, 1},
                    // 2^16 x 2^16 pixels at 8 bits is 4 GiB of rows: no 32-bit size field holds it.
                    RefusedHeaderCase{"FileBeyond32Bits", 65536, 65536, 8, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- pixel writers

class WriterFiles : public testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.File("picture.bmp");
};

struct LayoutCase {
  const char* name;
  int depth;
  std::int32_t width, height;
  Pixels rgb;
  Bytes palette;  // the bytes after the header
  Bytes rows;     // the pixel rows as stored, bottom row first
};

class WriterLayoutTest : public WriterFiles, public testing::WithParamInterface<LayoutCase> {};

TEST_P(WriterLayoutTest, WritesExactFile) {
  const LayoutCase& c = GetParam();
  KRgb picture;
  FillPicture(picture, c.width, c.height, 32, c.rgb);
  WriteFile(path_, {'o', 'l', 'd'});
  ASSERT_EQ(WriterFor(c.depth)(picture, path_.c_str()), 1);

  const Bytes file = ReadFile(path_);
  ASSERT_GE(file.size(), 54u);
  const std::size_t paletteCount = c.palette.size() / 4;
  EXPECT_EQ(U32At(file, 2), file.size());
  EXPECT_EQ(U32At(file, 10), 54 + c.palette.size());
  EXPECT_EQ(U16At(file, 28), c.depth);
  EXPECT_EQ(U32At(file, 46), paletteCount);
  EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 54 + c.palette.size()), c.palette);
  EXPECT_EQ(Bytes(file.begin() + 54 + c.palette.size(), file.end()), c.rows);
  EXPECT_EQ(file.size(), BmpFileSize(c.width, c.height, c.depth, int(paletteCount)));
}

constexpr std::uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;

INSTANTIATE_TEST_SUITE_P(
    Pictures, WriterLayoutTest,
    testing::Values(
        // Indices 1 0 1 1 0 0 0 1 1, packed from the most significant bit.
        LayoutCase{"BlackWhiteRowAt1", 1, 9, 1,
                   [](int x, int) { return (0x163 >> (8 - x)) & 1 ? kWhite : kBlack; },
                   {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0},
                   {0xB1, 0x80, 0, 0}},
        LayoutCase{"OneColourAt1", 1, 3, 2, [](int, int) { return 0x0A141Eu; },
                   {30, 20, 10, 0},
                   {0, 0, 0, 0, 0, 0, 0, 0}},
        // Blue 255 (key 255) sorts before red 1 (key 65536).
        LayoutCase{"PaletteByKeyRedFirst", 1, 2, 1,
                   [](int x, int) { return x == 0 ? 0x010000u : 0x0000FFu; },
                   {0xFF, 0, 0, 0, 0, 0, 1, 0},
                   {0x80, 0, 0, 0}},
        // Top row indices 1..5 over a black bottom row, which comes first.
        LayoutCase{"NibblesAt4", 4, 5, 2,
                   [](int x, int y) { return y == 0 ? std::uint32_t(x + 1) : 0u; },
                   {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0},
                   {0, 0, 0, 0, 0x12, 0x34, 0x50, 0}},
        LayoutCase{"BytesAt8", 8, 3, 4, [](int x, int y) { return std::uint32_t(x + 3 * y) << 8; },
                   {0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0,
                    0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11, 0, 0},
                   {9, 10, 11, 0, 6, 7, 8, 0, 3, 4, 5, 0, 0, 1, 2, 0}},
        LayoutCase{"NoFillerAt8", 8, 4, 1, [](int x, int) { return std::uint32_t(x); },
                   {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
                   {0, 1, 2, 3}},
        LayoutCase{"TopRowLastAt1", 1, 2, 3,
                   [](int, int y) { return y == 0 ? 0x102030u : 0x405060u; },
                   {0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0},
                   {0xC0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
        LayoutCase{"Width0At1", 1, 0, 3, [](int, int) { return kWhite; },
                   {0, 0, 0, 0},
                   Bytes(12, 0)},
        LayoutCase{"Height0At1", 1, 5, 0, [](int, int) { return kWhite; }, {0, 0, 0, 0}, {}},
        LayoutCase{"OnePixelAt24", 24, 1, 1, [](int, int) { return 0x010203u; }, {}, {3, 2, 1, 0}},
        LayoutCase{"Width4At24", 24, 4, 1, [](int x, int) { return std::uint32_t(x + 1) * 0x010101u; },
                   {},
                   {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}},
        LayoutCase{"Width5At24", 24, 5, 1, [](int, int) { return 0x0A0B0Cu; }, {},
                   {12, 11, 10, 12, 11, 10, 12, 11, 10, 12, 11, 10, 12, 11, 10, 0}},
        LayoutCase{"BottomRowFirstAt24", 24, 3, 2,
                   [](int x, int y) { return std::uint32_t(0x10 * y + x) << 16 | 0xAA00u; }, {},
                   {0, 0xAA, 0x10, 0, 0xAA, 0x11, 0, 0xAA, 0x12, 0, 0, 0,
                    0, 0xAA, 0x00, 0, 0xAA, 0x01, 0, 0xAA, 0x02, 0, 0, 0}},
        LayoutCase{"Height0At24", 24, 3, 0, [](int, int) { return kWhite; }, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  int depth;
  int colors;
  bool accepted;
};

class PaletteLimitTest : public WriterFiles, public testing::WithParamInterface<LimitCase> {};

TEST_P(PaletteLimitTest, AcceptsUpToThePaletteSizeAndRefusesBeyond) {
  const LimitCase& c = GetParam();
  KRgb picture;
  // Colours 0 .. colors - 1, each at least once, in a picture 16 pixels wide.
  const int height = (c.colors + 15) / 16;
  FillPicture(picture, 16, height, 24, [&](int x, int y) {
    const int i = 16 * y + x;
    return std::uint32_t(i < c.colors ? i : 0);
  });
  const Bytes old = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};
  WriteFile(path_, old);
  errno = EINVAL;
  const int result = WriterFor(c.depth)(picture, path_.c_str());
  const Bytes file = ReadFile(path_);
  if (c.accepted) {
    ASSERT_EQ(result, 1);
    EXPECT_EQ(U32At(file, 46), std::uint32_t(c.colors));
    EXPECT_EQ(U32At(file, 10), 54u + 4u * std::uint32_t(c.colors));
  } else {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(file, old);
  }
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"picture.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Thresholds, PaletteLimitTest,
                         testing::Values(LimitCase{1, 2, true}, LimitCase{1, 3, false},
                                         LimitCase{4, 16, true}, LimitCase{4, 17, false},
                                         LimitCase{8, 256, true}, LimitCase{8, 257, false}),
                         [](const auto& info) {
                           return "Depth" + std::to_string(info.param.depth) + "Colors" +
                                  std::to_string(info.param.colors);
                         });

// Pictures too large for the key array or for the 32-bit size fields are
// refused before anything is allocated for them or the file is touched. The
// pictures have sizes only: a writer that read a pixel would crash.
TEST_F(WriterFiles, RefusesOversizedPicturesBeforeTouchingTheFile) {
  const Bytes old = {'o', 'l', 'd'};
  WriteFile(path_, old);
  SizedPicture tooManyPixels(65536, 32768);  // 2^31 keys
  EXPECT_THROW(WriteBmp8(tooManyPixels, path_.c_str()), std::bad_alloc);
  SizedPicture tooManyBytes(1 << 20, 1 << 11);  // 6 GiB of 24-bit rows
  errno = 0;
  EXPECT_EQ(WriteBmp24(tooManyBytes, path_.c_str()), 0);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(ReadFile(path_), old);
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"picture.bmp"});
}

// A picture without rows needs no row buffer, however wide it is: the widest
// one is written as its headers and palette alone, under an allocation
// ceiling far below the size of one of its rows.
TEST_F(WriterFiles, WidestPictureWithoutRowsAllocatesNoRow) {
  SizedPicture widest(std::numeric_limits<std::int32_t>::max(), 0);
  for (const int depth : {1, 4, 8, 24}) {
    ASSERT_EQ(WriterFor(depth)(widest, path_.c_str()), 1) << depth;
    const Bytes file = ReadFile(path_);
    EXPECT_EQ(file.size(), depth == 24 ? 54u : 58u) << depth;
    EXPECT_EQ(U32At(file, 18), 0x7FFFFFFFu) << depth;
    EXPECT_EQ(U32At(file, 34), 0u) << depth;
  }
}

// ------------------------------------------------- the palette of the census

// What became of a picture after its census, before it was written.
struct AfterCensusCase {
  const char* name;
  std::function<void(KRgb& picture, int colors)> change;
};

class AfterCensusTest : public WriterFiles,
                        public testing::WithParamInterface<std::tuple<AfterCensusCase, int /*depth*/>> {};

// A writer given a picture with the palette of its census writes what a
// writer given the same pixels without one writes, or refuses it the same
// way, whatever changed the planes or the palette after the census. The
// picture is large enough for its rows to be mapped on several threads, with
// as many colours as the depth holds.
TEST_P(AfterCensusTest, WritesWhatAPictureWithoutCensusGets) {
  const auto& [c, depth] = GetParam();
  const int colors = 1 << depth;
  const std::int32_t width = 701;
  const std::int32_t height = 401;
  KRgb picture;
  FillPicture(picture, width, height, 24,
              [&](int x, int y) { return std::uint32_t((x / 37 + y * 3) % colors) * 0x010101u; });
  ASSERT_EQ(CountColors(picture), colors);
  ASSERT_EQ(picture.Census.Count, colors);
  c.change(picture, colors);

  KRgb fresh;
  FillPicture(fresh, picture.Width, picture.Height, 24, [&](int x, int y) { return PixelAt(picture, x, y); });
  const std::string freshPath = dir_.File("fresh.bmp");
  for (const std::string& path : {path_, freshPath}) WriteFile(path, {'o', 'l', 'd'});
  errno = EINVAL;
  const int expected = WriterFor(depth)(fresh, freshPath.c_str());
  const int expectedErrno = errno;
  errno = EINVAL;
  EXPECT_EQ(WriterFor(depth)(picture, path_.c_str()), expected);
  if (expected == 0) {
    EXPECT_EQ(errno, expectedErrno);
  }
  EXPECT_EQ(ReadFile(path_), ReadFile(freshPath));
}

// Colours of the form i * 0x010101 are greys; these are not.
constexpr std::uint32_t kNotGrey = 0xABCDEF;

void Repaint(KRgb& picture, std::uint32_t from, std::uint32_t to) {
  for (int y = 0; y < picture.Height; ++y)
    for (int x = 0; x < picture.Width; ++x)
      if (PixelAt(picture, x, y) == from) {
        picture.Red[y][x] = std::uint8_t(to >> 16);
        picture.Green[y][x] = std::uint8_t(to >> 8);
        picture.Blue[y][x] = std::uint8_t(to);
      }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, AfterCensusTest,
    testing::Combine(
        testing::Values(
            AfterCensusCase{"Unchanged", [](KRgb&, int) {}},
            // One pixel in the last row, which the last block of rows maps.
            AfterCensusCase{"OnePixelOfANewColour",
                            [](KRgb& p, int) { p.Red[p.Height - 1][p.Width - 1] = 0x12; }},
            AfterCensusCase{"AColourGone", [](KRgb& p, int) { Repaint(p, 0x010101, 0x000000); }},
            AfterCensusCase{"AColourReplaced", [](KRgb& p, int) { Repaint(p, 0x010101, kNotGrey); }},
            AfterCensusCase{"PaletteOutOfOrder",
                            [](KRgb& p, int) { std::swap(p.Census.Keys[0], p.Census.Keys[1]); }},
            AfterCensusCase{"PaletteOfAnotherPicture",
                            [](KRgb& p, int colors) {
                              for (int i = 0; i < colors; ++i) p.Census.Keys[std::size_t(i)] = i * 0x010100;
                            }},
            AfterCensusCase{"PaletteBeyondTheDepth", [](KRgb& p, int colors) { p.Census.Count = colors + 1; }},
            AfterCensusCase{"RefilledSmallerWithFewerColours",
                            [](KRgb& p, int) { FillPicture(p, 33, 7, 24, [](int x, int) { return x % 2 * 0x010101u; }); }}),
        testing::Values(1, 4, 8)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "Depth" + std::to_string(std::get<1>(info.param));
    });

// With the palette of its census a writer needs no key array: this black
// picture has more pixels than a key array this program may allocate.
TEST_F(WriterFiles, WithTheCensusPaletteHoldsNoKeyArray) {
  const std::int32_t side = 4097;  // 4 bytes per pixel is beyond kLargestAllocation
  static_assert(std::uint64_t{4} * side * side > kLargestAllocation);
  KRgb picture;
  picture.Width = side;
  picture.Height = side;
  picture.Red = KRgb::AllocPlane(side, side);
  picture.Green = KRgb::AllocPlane(side, side);
  picture.Blue = KRgb::AllocPlane(side, side);
  ASSERT_TRUE(picture.Red && picture.Green && picture.Blue);
  EXPECT_THROW(WriteBmp1(picture, path_.c_str()), std::bad_alloc);

  picture.Census.Count = 1;
  picture.Census.Keys[0] = 0;
  ASSERT_EQ(WriteBmp1(picture, path_.c_str()), 1);
  const Bytes file = ReadFile(path_);
  const std::uint64_t rowLength = RowLength(side, 1);
  ASSERT_EQ(file.size(), 58 + rowLength * side);
  EXPECT_EQ(U32At(file, 46), 1u);
  EXPECT_TRUE(std::all_of(file.begin() + 54, file.end(), [](std::uint8_t b) { return b == 0; }));
}

// --------------------------------------------------------------- round trips

using RoundTripCase = std::tuple<int /*depth*/, std::int32_t /*width*/>;

class RoundTripTest : public WriterFiles, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, LoadReadsBackTheSamePlanes) {
  const auto [depth, width] = GetParam();
  const int colors = depth == 24 ? 1 << 24 : 1 << depth;
  const int height = 5;
  // Up to the most colours the depth holds, so every index bit is exercised.
  const Pixels rgb = [&](int x, int y) {
    const auto i = std::uint32_t((x * 7 + y * 13) % colors);
    return (depth == 24 ? i * 0x9E3779u + std::uint32_t(x * y) : i * 0x050301u) & 0xFFFFFF;
  };
  KRgb picture;
  FillPicture(picture, width, height, 32, rgb);
  ASSERT_EQ(WriterFor(depth)(picture, path_.c_str()), 1);

  KRgb loaded;
  ASSERT_EQ(loaded.Load(path_.c_str()), 1);
  EXPECT_EQ(loaded.BitCount, depth);
  ASSERT_EQ(loaded.Width, width);
  ASSERT_EQ(loaded.Height, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) ASSERT_EQ(PixelAt(loaded, x, y), rgb(x, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(WidthsAndDepths, RoundTripTest,
                         testing::Combine(testing::Values(1, 4, 8, 24),
                                          testing::Values(1, 2, 3, 7, 8, 9, 31, 32, 33)),
                         [](const auto& info) {
                           return "Depth" + std::to_string(std::get<0>(info.param)) + "Width" +
                                  std::to_string(std::get<1>(info.param));
                         });

// A picture large enough that its rows are mapped to palette indices on
// several threads, with a height that splits into uneven blocks: every row
// must come back with its own colours.
TEST_F(WriterFiles, LargePictureReadsBackTheSamePlanesAtEveryPaletteDepth) {
  const std::int32_t width = 701;
  const std::int32_t height = 401;
  for (const int depth : {1, 4, 8}) {
    const int colors = 1 << depth;
    // Runs of one colour along a row, changing from row to row.
    const Pixels rgb = [&](int x, int y) { return std::uint32_t((x / 37 + y * 3) % colors) * 0x010101u; };
    KRgb picture;
    FillPicture(picture, width, height, 24, rgb);
    ASSERT_EQ(WriterFor(depth)(picture, path_.c_str()), 1) << depth;
    KRgb loaded;
    ASSERT_EQ(loaded.Load(path_.c_str()), 1) << depth;
    ASSERT_EQ(loaded.BitCount, depth);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) ASSERT_EQ(PixelAt(loaded, x, y), rgb(x, y)) << depth << ": " << x << "," << y;
  }
}

}  // namespace
