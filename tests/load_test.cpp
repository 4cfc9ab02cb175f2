/*
 * Tests the picture loader and the optimizer's entry point on bytes built in memory and on special
 * paths. Table-driven cases feed LoadBytes or Load with crafted headers and check the 0 or 1
 * result, the Failure and FailedCheck values, the bit depth and whether colour planes were
 * allocated. Loads that could block or allocate heavily run through RunInChild, which hands back
 * only a string, so an alarm or a memory cap ends just the child and the result is compared as
 * text. A separate test proves that the memory cap really stops an oversized allocation, and one
 * test reuses a single KRgb to show that each load replaces the state left by the one before.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/KRgb.h"
#include "optimize/Optimize.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

namespace {

// A 2 by 2, 24-bit picture whose pixel at (x, y) is 0x102030 * (x + 2y), so pixel (1, 1) is
// 0x102030 * 3 = 0x306090, the value checked after a reload.
Bytes SmallBmp() {
  BmpBuilder bmp;
  bmp.width = 2;
  bmp.height = 2;
  bmp.pixels =
      EncodeRows(24, 2, 2, [](int x, int y) { return std::uint32_t(0x102030 * (x + 2 * y)); });
  return bmp.Build();
}

// A 2 by 1 graymap with samples 7 and 9; the reload test expects sample 9 to read back as
// 0x090909, the same value in all three channels.
Bytes SmallPgm() { return BuildPnm("P5\n2 1\n255\n", {7, 9}); }

// Replaces only the first two bytes and keeps the rest of a valid file, so a refusal can come from
// nothing but the signature; the input must hold at least two bytes and first must have two
// characters.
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
  // 1 for a loaded picture and 0 for a refusal, as LoadBytes returns them; bitCount is then the
  // expected depth, 0 after a refusal.
  int result;
  LoadFailure failure;
  std::int32_t bitCount;
};

class LoadDetectionTest : public testing::TestWithParam<DetectionCase> {};

// Besides the result, failure and depth, the Red plane must exist exactly when the load succeeded,
// so a refusal that still left a plane behind also fails.
TEST_P(LoadDetectionTest, ChoosesByTheFirstTwoBytes) {
  const DetectionCase& c = GetParam();
  KRgb picture;
  EXPECT_EQ(LoadBytes(picture, c.bytes, c.fileName), c.result);
  EXPECT_EQ(picture.Failure, c.failure);
  EXPECT_EQ(picture.GetBitCount(), c.bitCount);
  EXPECT_EQ(picture.Red != nullptr, c.result == 1);
}

// Empty and OneByte are shorter than any signature; the lower-case, P7 and P4 cases keep an
// otherwise valid body and are still refused, while the last three give a misleading or missing
// extension and load as their bytes say.
INSTANTIATE_TEST_SUITE_P(
    Signatures, LoadDetectionTest,
    testing::Values(
        DetectionCase{"Empty", {}, "a.bmp", 0, LoadFailure::NotAPicture, 0},
        DetectionCase{"OneByte", {'B'}, "a.bmp", 0, LoadFailure::NotAPicture, 0},
        DetectionCase{"LowerCaseBmp", WithFirstBytes(SmallBmp(), "bm"), "a.bmp", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"LowerCaseGraymap", WithFirstBytes(SmallPgm(), "p5"), "a.pgm", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"ThumbnailP7", BuildPnm("P7 332\n1 1 255\n", {0}), "a.p7", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"BitmapSignature", WithFirstBytes(SmallPgm(), "P4"), "a.pbm", 0,
                      LoadFailure::NotAPicture, 0},
        DetectionCase{"BmpNamedPixmap", SmallBmp(), "picture.ppm", 1, LoadFailure::None, 24},
        DetectionCase{"GraymapNamedBmp", SmallPgm(), "picture.bmp", 1, LoadFailure::None, 8},
        DetectionCase{"PixmapWithoutExtension", BuildPnm("P6 1 1 255\n", {1, 2, 3}), "picture", 1,
                      LoadFailure::None, 24}),
    [](const testing::TestParamInfo<DetectionCase>& info) { return std::string(info.param.name); });

// A path that does not exist yields result 0 and depth 0, with the errno of the failed open kept
// in LoadErrno.
TEST(LoadTest, PathThatCannotBeOpenedSaysWhy) {
  const TempDir dir;
  KRgb picture;
  EXPECT_EQ(picture.Load(dir.File("missing.bmp").c_str()), 0);
  EXPECT_EQ(picture.Failure, LoadFailure::CannotOpen);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::OpenFailed);
  EXPECT_EQ(picture.LoadErrno, ENOENT);
  EXPECT_EQ(picture.GetBitCount(), 0);

  // A folder opens but cannot be read.
  EXPECT_EQ(picture.Load(dir.path().c_str()), 0);
  // The same CannotOpen failure covers this case, so only FailedCheck and LoadErrno tell a folder
  // apart from a missing file.
  EXPECT_EQ(picture.Failure, LoadFailure::CannotOpen);
  EXPECT_EQ(picture.FailedCheck, LoadCheck::IsFolder);
  EXPECT_EQ(picture.LoadErrno, EISDIR);
}

// Files that are not regular are refused at once, whatever lies behind them.
// Each load runs in a child under an alarm: a load that blocks ends the child
// by SIGALRM and fails the test, which never measures a duration.
struct SpecialFileCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the path
};

class SpecialFileTest : public testing::TestWithParam<SpecialFileCase> {};

// Load and OptimizeFile are each run in a fresh child under the same alarm; their enum results are
// written as integers separated by spaces, because only a string comes back from the child.
TEST_P(SpecialFileTest, IsRefusedWithoutWaiting) {
  const TempDir dir;
  const std::string path = GetParam().make(dir);
  ChildLimits limits;
  limits.alarmSeconds = 20;
  const ChildResult load = RunInChild(
      [&] {
        KRgb picture;
        const int result = picture.Load(path.c_str());
        return std::to_string(result) + ' ' + std::to_string(int(picture.Failure));
      },
      limits);
  // If the child was ended instead of returning, DescribeEnd says how, for example by the alarm,
  // and the output is not compared.
  ASSERT_TRUE(load.Ok()) << DescribeEnd(load);
  EXPECT_EQ(load.output, "0 " + std::to_string(int(LoadFailure::NotRegularFile)));

  const ChildResult optimize = RunInChild(
      [&] {
        const OptimizeOutcome outcome = OptimizeFile(path.c_str());
        return std::to_string(int(outcome.result)) + ' ' +
               std::to_string(int(outcome.loadFailure)) + ' ' +
               std::to_string(int(outcome.loadCheck));
      },
      limits);
  ASSERT_TRUE(optimize.Ok()) << DescribeEnd(optimize);
  // OptimizeFile must report NotRead and pass the loader's failure and failing check through
  // unchanged.
  EXPECT_EQ(optimize.output, std::to_string(int(OptimizeResult::NotRead)) + ' ' +
                                 std::to_string(int(LoadFailure::NotRegularFile)) + ' ' +
                                 std::to_string(int(LoadCheck::NotRegularFile)));
}

// Opening a FIFO for reading waits until a writer appears, and /dev/zero never reaches end of
// file, so a loader that opened or read before checking the file type would sit until the alarm
// ends the child.
INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest,
                         testing::Values(SpecialFileCase{"FifoWithoutWriter",
                                                         [](const TempDir& dir) {
                                                           const std::string path =
                                                               dir.File("picture.bmp");
                                                           // Throwing here stops the test with an error instead
                                                           // of loading a path that is not a FIFO.
                                                           if (mkfifo(path.c_str(), 0600) != 0)
                                                             throw std::runtime_error("mkfifo");
                                                           return path;
                                                         }},
                                         SpecialFileCase{"CharacterDevice",
                                                         [](const TempDir&) {
                                                           return std::string("/dev/zero");
                                                         }}),
                         [](const testing::TestParamInfo<SpecialFileCase>& info) {
                           return std::string(info.param.name);
                         });

// Walks every LoadCheck from 0 to PnmSampleAboveMaximum and requires each text to be new to the
// set, to hold a character other than a space, and to map to LoadFailure::None only for check 0.
TEST(LoadTest, EveryCheckHasATextOfItsOwn) {
  // A text copied from a neighbour would make two refusals read alike.
  std::set<std::string> texts;
  // The loop takes PnmSampleAboveMaximum to be the last check; a check placed after it in the
  // enumeration would go untested.
  const auto last = int(LoadCheck::PnmSampleAboveMaximum);
  for (int i = 0; i <= last; ++i) {
    const std::string text = DescribeLoadCheck(LoadCheck(i));
    EXPECT_TRUE(texts.insert(text).second) << i << ": " << text;
    EXPECT_NE(text.find_first_not_of(' '), std::string::npos) << i;
    EXPECT_EQ(FailureOf(LoadCheck(i)) == LoadFailure::None, i == 0) << i;
  }
}

// A 2 by 2 picture is followed by a 2 by 1 graymap in the same object; the new size and pixel show
// that nothing of the first load remains.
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
  // 0x102030 * (1 + 2 * 1) = 0x306090 again, which shows that the failed load in between left
  // nothing that spoils a later success.
  EXPECT_EQ(PixelAt(picture, 1, 1), 0x102030u * 3);
}

// Nothing may be allocated in proportion to a size that the file's bytes do
// not back. Each load runs in a child that may hold at most this much more
// than it started with; every case below stays far under it when read right.
constexpr std::size_t kLoadMemoryCap = std::size_t{64} << 20;

Bytes WideWithoutRows() {
  // Found by fuzzing: width 1,493,632,663 and no rows, padded to 90 bytes.
  Bytes bytes = BuildPnm("P6\n1493632663 0 23\n", {});
  // Adds bytes until there are 90; each is i * 37 % 24, which lies in 0 to 23, so no padding byte
  // exceeds the header's maximum of 23, for example i = 1 gives 13.
  for (std::uint8_t i = 0; bytes.size() < 90; ++i) bytes.push_back(std::uint8_t(i * 37 % 24));
  return bytes;
}

// Builds a header that claims the given width and height while holding only 12 bytes of pixel
// data, so any large claim is unbacked.
BmpBuilder Claim24(std::int32_t width, std::int32_t height) {
  BmpBuilder bmp;
  bmp.width = width;
  bmp.height = height;
  bmp.pixels = Bytes(12, 0x55);
  return bmp;
}

struct BoundCase {
  const char* name;
  Bytes bytes;
  int result;
  LoadFailure failure;
  std::int32_t width;  // checked when the load succeeds
  std::int32_t height;
};

class LoadMemoryTest : public testing::TestWithParam<BoundCase> {};

// "result failure", and "width height" after a success, as the child reports them.
std::string LoadInBoundedChild(const Bytes& bytes) {
  const TempDir dir;
  const std::string path = dir.File("picture");
  WriteFile(path, bytes);
  ChildLimits limits;
  // With the cap set, a load that tries to allocate for the claimed size instead of the bytes
  // present ends the child.
  limits.memoryCap = kLoadMemoryCap;
  const ChildResult child = RunInChild(
      [&] {
        KRgb picture;
        const int result = picture.Load(path.c_str());
        std::ostringstream out;
        out << result << ' ' << int(picture.Failure);
        if (result == 1) out << ' ' << picture.Width << ' ' << picture.Height;
        return out.str();
      },
      limits);
  // A child ended by the cap or a signal returns a description that matches no expected text, so
  // the test fails and shows why.
  if (!child.Ok()) return "child ended with " + DescribeEnd(child);
  return child.output;
}

// The expected text is built in the same format the child writes, adding width and height only
// after a success.
TEST_P(LoadMemoryTest, AllocatesOnlyWhatTheBytesBack) {
  const BoundCase& c = GetParam();
  std::ostringstream expected;
  expected << c.result << ' ' << int(c.failure);
  if (c.result == 1) expected << ' ' << c.width << ' ' << c.height;
  EXPECT_EQ(LoadInBoundedChild(c.bytes), expected.str());
}

// Graymaps and pixmaps with zero rows load and report their huge width, while zero columns with
// two billion rows, both BMP zero-size claims, and an 8-bit BMP claiming 0x40000000 palette
// entries are refused as Damaged.
INSTANTIATE_TEST_SUITE_P(
    Claims, LoadMemoryTest,
    testing::Values(BoundCase{"PixmapWideWithoutRows", WideWithoutRows(), 1, LoadFailure::None,
                              1493632663, 0},
                    BoundCase{"GraymapWideWithoutRows", BuildPnm("P5 2147483647 0 255\n", {}), 1,
                              LoadFailure::None, 2147483647, 0},
                    BoundCase{"GraymapTallWithoutColumns", BuildPnm("P5 0 2000000000 255\n", {}), 0,
                              LoadFailure::Damaged, 0, 0},
                    BoundCase{"BmpWideWithoutRows", Claim24(2147483647, 0).Build(), 0,
                              LoadFailure::Damaged, 0, 0},
                    BoundCase{"BmpTallWithoutColumns", Claim24(0, 1 << 30).Build(), 0,
                              LoadFailure::Damaged, 0, 0},
                    BoundCase{"BmpPaletteBeyondTheFile",
                              [] {
                                BmpBuilder bmp = Claim24(1, 1);
                                bmp.bitCount = 8;
                                bmp.biClrUsed = 0x40000000;
                                return bmp.Build();
                              }(),
                              0, LoadFailure::Damaged, 0, 0}),
    [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// Asks for 4 * 64 MiB = 256 MiB in a child under the same cap and expects it to exit with
// kMemoryCapExit.
TEST(LoadMemoryTest, TheCapCatchesAnAllocationBeyondIt) {
  // Without this the table above would pass with a cap that limits nothing.
  ChildLimits limits;
  limits.memoryCap = kLoadMemoryCap;
  const ChildResult child = RunInChild(
      [] {
        std::vector<std::uint8_t> buffer(4 * kLoadMemoryCap);
        // The vector zero-fills the whole buffer, and the byte at the cap's offset is returned as
        // the child's output.
        return std::to_string(buffer[kLoadMemoryCap]);
      },
      limits);
  EXPECT_TRUE(child.exited && child.exitCode == kMemoryCapExit) << DescribeEnd(child);
}

}  // namespace
