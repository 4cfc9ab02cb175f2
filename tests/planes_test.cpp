#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/KRgb.h"

namespace {

TEST(KRgbTest, NewPictureHoldsNothing) {
  KRgb picture;
  EXPECT_EQ(picture.GetBitCount(), 0);
  EXPECT_EQ(picture.Width, 0);
  EXPECT_EQ(picture.Height, 0);
  EXPECT_EQ(picture.Red, nullptr);
  EXPECT_EQ(picture.Green, nullptr);
  EXPECT_EQ(picture.Blue, nullptr);
}

TEST(KRgbTest, AllocPlaneGivesZeroFilledRows) {
  KPlane plane = KRgb::AllocPlane(3, 2);
  ASSERT_NE(plane, nullptr);
  for (int y = 0; y < 2; ++y) {
    ASSERT_NE(plane[y], nullptr);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(plane[y][x], 0) << x << "," << y;
  }
  // Rows are separate allocations: writing one leaves the other alone.
  plane[0][2] = 7;
  EXPECT_EQ(plane[1][0], 0);
  KRgb::FreePlane(plane, 2);
}

struct PlaneSize {
  const char* name;
  std::int32_t width;
  std::int32_t height;
  bool allocated;
};

class AllocPlaneSizeTest : public testing::TestWithParam<PlaneSize> {};

TEST_P(AllocPlaneSizeTest, RefusesWhatItCannotHandOutWhole) {
  const PlaneSize& size = GetParam();
  KPlane plane = KRgb::AllocPlane(size.width, size.height);
  EXPECT_EQ(plane != nullptr, size.allocated);
  if (plane != nullptr) {
    for (int y = 0; y < size.height; ++y) EXPECT_NE(plane[y], nullptr);
    KRgb::FreePlane(plane, size.height);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AllocPlaneSizeTest,
    testing::Values(PlaneSize{"EmptyRows", 0, 2, true}, PlaneSize{"NoRows", 5, 0, true},
                    PlaneSize{"NoPixels", 0, 0, true}, PlaneSize{"NegativeWidth", -4, 3, false},
                    PlaneSize{"NegativeHeight", 3, -1, false},
                    PlaneSize{"MinimumWidth", std::numeric_limits<std::int32_t>::min(), 1, false}),
    [](const testing::TestParamInfo<PlaneSize>& info) { return std::string(info.param.name); });

TEST(KRgbTest, FreePlaneWithoutRowsReleasesTheArray) {
  // Under the leak checker a row left behind, or the array, shows as a leak.
  KRgb::FreePlane(KRgb::AllocPlane(4, 0), 0);
  KRgb::FreePlane(KRgb::AllocPlane(4, 0), -1);
}

TEST(KRgbTest, DestructorReleasesWhicheverPlanesAreHeld) {
  KRgb picture;
  picture.Width = 4;
  picture.Height = 3;
  picture.Red = KRgb::AllocPlane(4, 3);
  picture.Blue = KRgb::AllocPlane(4, 3);
  ASSERT_NE(picture.Red, nullptr);
  ASSERT_NE(picture.Blue, nullptr);
  // Green stays null; the leak checker of the sanitizer build verifies that
  // Red and Blue are released and that the null member is skipped.
}

}  // namespace
