#include "shell/ProgramIcon.h"

#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Palette indices. Entry 0 is the transparent background.
enum IconColor : int {
  kClear, kBlack, kWhite, kSilver, kGray, kNavy, kBlue, kAqua,
  kTeal, kGreen, kLime, kYellow, kOlive, kRed, kMaroon, kPurple,
};

constexpr int kDesignSize = 32;

// Maps the 32-unit design grid onto an icon of another size. A pixel of the
// design covers [v, v + 1), so a shape's first pixel maps by its left edge
// and its last one by its right edge; at size 32 both are the identity.
struct KGrid {
  int size;
  int First(int v) const { return static_cast<int>(std::lround(double(v) * size / kDesignSize)); }
  int Last(int v) const { return First(v + 1) - 1; }
  int Length(int units) const { return std::max(1, First(units)); }
};

void FillRect(QImage& image, int left, int top, int right, int bottom, int color) {
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) image.setPixel(x, y, color);
}

// A frame `thickness` pixels wide just inside the rectangle.
void FrameRect(QImage& image, int left, int top, int right, int bottom, int thickness, int color) {
  for (int ring = 0; ring < thickness; ++ring) {
    const int l = left + ring, t = top + ring, r = right - ring, b = bottom - ring;
    for (int x = l; x <= r; ++x) {
      image.setPixel(x, t, color);
      image.setPixel(x, b, color);
    }
    for (int y = t; y <= b; ++y) {
      image.setPixel(l, y, color);
      image.setPixel(r, y, color);
    }
  }
}

void FillDisc(QImage& image, int cx, int cy, int radius, int color) {
  for (int y = cy - radius; y <= cy + radius; ++y)
    for (int x = cx - radius; x <= cx + radius; ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) image.setPixel(x, y, color);
}

// A framed landscape: sky, sun and a hill whose slope rises to the left,
// inside a black frame and a white one, each `frame` pixels wide. A picture
// too small for both keeps only the black frame.
void DrawPicture(QImage& image, int left, int top, int right, int bottom, int sunRadius, int frame) {
  const int whiteFrame = std::min(right - left, bottom - top) >= 9 ? frame : 0;
  FillRect(image, left + frame, top + frame, right - frame, bottom - frame, kAqua);
  const int width = right - left + 1 - 2 * frame;
  const int height = bottom - top + 1 - 2 * frame;
  FillDisc(image, right - frame - width / 4, top + frame + height / 4, sunRadius, kYellow);
  for (int x = left + frame; x <= right - frame; ++x) {
    // The hill line falls from half height at the left edge to the bottom;
    // its top `frame` rows are the darker crest.
    const int crest = top + frame + height / 2 + (x - left - frame) * (height / 2) / width;
    for (int y = crest; y <= bottom - frame; ++y) image.setPixel(x, y, y < crest + frame ? kGreen : kLime);
  }
  FrameRect(image, left, top, right, bottom, frame, kBlack);
  FrameRect(image, left + frame, top + frame, right - frame, bottom - frame, whiteFrame, kWhite);
}

// An arrow pointing down and to the right, from the large picture to the
// small one: a diagonal shaft two strokes wide, running from (fromX, fromY)
// until it meets a right-angled head whose corner is (tipX, tipY) and whose
// arms are one stroke wide.
void DrawArrow(QImage& image, int fromX, int fromY, int tipX, int tipY, int arm, int stroke, int color) {
  for (int y = fromY; y <= tipY - stroke; ++y) {
    const int step = y - fromY;
    FillRect(image, fromX + step, y, std::min(fromX + step + 2 * stroke - 1, tipX), y, color);
  }
  FillRect(image, tipX - arm + 1, tipY - stroke + 1, tipX, tipY, color);
  FillRect(image, tipX - stroke + 1, tipY - arm + 1, tipX, tipY, color);
}

}  // namespace

QImage ProgramIconImage(int size) {
  static const QRgb kPalette[16] = {
      qRgba(0, 0, 0, 0),  qRgb(0, 0, 0),       qRgb(255, 255, 255), qRgb(192, 192, 192),
      qRgb(128, 128, 128), qRgb(0, 0, 128),    qRgb(0, 0, 255),     qRgb(0, 255, 255),
      qRgb(0, 128, 128),  qRgb(0, 128, 0),     qRgb(0, 255, 0),     qRgb(255, 255, 0),
      qRgb(128, 128, 0),  qRgb(255, 0, 0),     qRgb(128, 0, 0),     qRgb(128, 0, 128),
  };
  QImage image(size, size, QImage::Format_Indexed8);
  image.setColorTable(QList<QRgb>(std::begin(kPalette), std::end(kPalette)));
  image.fill(kClear);
  const KGrid grid{size};
  // Lines are one design pixel wide, rounded to whole pixels.
  const int stroke = grid.Length(1);
  DrawPicture(image, grid.First(0), grid.First(1), grid.Last(22), grid.Last(18), grid.Length(3), stroke);
  DrawPicture(image, grid.First(19), grid.First(20), grid.Last(31), grid.Last(30), grid.Length(1), stroke);
  DrawArrow(image, grid.First(6), grid.First(20), grid.Last(15), grid.Last(29), grid.Length(5), stroke, kRed);
  return image;
}

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : kProgramIconSizes) icon.addPixmap(QPixmap::fromImage(ProgramIconImage(size)));
  return icon;
}
