#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/KRgb.h"
#include "tests/support/TestFiles.h"

namespace {

Bytes SmallBmp() {
  BmpBuilder bmp;
  bmp.width = 2;
  bmp.height = 2;
  bmp.pixels =
      EncodeRows(24, 2, 2, [](int x, int y) { return std::uint32_t(0x102030 * (x + 2 * y)); });
  return bmp.Build();
}

Bytes SmallPgm() { return BuildPnm("P5\n2 1\n255\n", {7, 9}); }

Bytes WithFirstBytes(Bytes bytes, const char* first) {
  bytes[0] = std::uint8_t(first[0]);
  bytes[1] = std::uint8_t(first[1]);
  return bytes;
}

// The first two bytes choose the reader; the name plays no part.
struct DetectionCase {
  const char* name;
  Bytes bytes;
  std::string fileName;
  int result;
  LoadFailure failure;
  std::int32_t bitCount;
};

class LoadDetectionTest : public testing::TestWithParam<DetectionCase> {};

TEST_P(LoadDetectionTest, ChoosesByTheFirstTwoBytes) {
  const DetectionCase& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, c.bytes, c.fileName), c.result);
  EXPECT_EQ(picture.Failure, c.failure);
  EXPECT_EQ(picture.GetBitCount(), c.bitCount);
  EXPECT_EQ(picture.Red != nullptr, c.result == 1);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, LoadDetectionTest,
    testing::Values(
        DetectionCase{"Empty", {}, "a.bmp", 0, LoadFailure::NotAPicture, 0},
        DetectionCase{"OneByte", {'B'}, "a.bmp", 0, LoadFailure::NotAPicture, 0},
        DetectionCase{"LowerCaseBmp", WithFirstBytes(SmallBmp(), "bm"), "a.bmp", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"LowerCaseGraymap", WithFirstBytes(SmallPgm(), "p5"), "a.pgm", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"PlainPixmap", BuildPnm("P3\n1 1\n255\n0 0 0\n", {}), "a.ppm", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"BitmapSignature", WithFirstBytes(SmallPgm(), "P4"), "a.pbm", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"BmpNamedPixmap", SmallBmp(), "picture.ppm", 1, LoadFailure::None, 24},
        DetectionCase{"GraymapNamedBmp", SmallPgm(), "picture.bmp", 1, LoadFailure::None, 8},
        DetectionCase{"PixmapWithoutExtension", BuildPnm("P6 1 1 255\n", {1, 2, 3}), "picture", 1,
                      LoadFailure::None, 24}),
    [](const testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.name); });

TEST(LoadTest, PathThatCannotBeOpenedSaysWhy) {
  const TempDir dir;
  KRgb picture;
  EXPECT_EQ(picture.Load(dir.File("missing.bmp").c_str()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::CannotOpen);
  EXPECT_EQ(picture.LoadErrno, ENOENT);
  EXPECT_EQ(picture.GetBitCount(), 0);

  // A folder opens but cannot be read.
  EXPECT_EQ(picture.Load(dir.path().c_str()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::CannotOpen);
  EXPECT_EQ(picture.LoadErrno, EISDIR);
}

TEST(LoadTest, LoadingAgainReleasesThePreviousPicture) {
  KRgb picture;
  ASSERT_EQ(LoadBytes(picture, SmallBmp()), 1);
  ASSERT_EQ(LoadBytes(picture, SmallPgm()), 1);
  EXPECT_EQ(picture.Width, 2);
  EXPECT_EQ(picture.Height, 1);
  EXPECT_EQ(PixelAt(picture, 1, 0), 0x090909u);

  // A failed load leaves no planes and no depth; the leak checker of the
  // sanitizer build sees whether the released planes were freed.
  EXPECT_EQ(LoadBytes(picture, {'x', 'y', 'z'}), 0);
  EXPECT_EQ(picture.GetBitCount(), 0);
  EXPECT_EQ(picture.Red, nullptr);
  EXPECT_EQ(picture.Green, nullptr);
  EXPECT_EQ(picture.Blue, nullptr);
  EXPECT_EQ(picture.Failure, LoadFailure::NotAPicture);

  // Failure is reset by the next success.
  ASSERT_EQ(LoadBytes(picture, SmallBmp()), 1);
  EXPECT_EQ(picture.Failure, LoadFailure::None);
  EXPECT_EQ(PixelAt(picture, 1, 1), 0x102030u * 3);
}

}  // namespace
