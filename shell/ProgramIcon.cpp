#include "shell/ProgramIcon.h"

#include <iterator>

namespace {

// Palette indices. Entry 0 is the transparent background.
enum IconColor : int {
  kClear, kBlack, kWhite, kSilver, kGray, kNavy, kBlue, kAqua,
  kTeal, kGreen, kLime, kYellow, kOlive, kRed, kMaroon, kPurple,
};

constexpr int kIconSize = 32;

void FillRect(QImage& image, int left, int top, int right, int bottom, int color) {
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) image.setPixel(x, y, color);
}

void FrameRect(QImage& image, int left, int top, int right, int bottom, int color) {
  for (int x = left; x <= right; ++x) {
    image.setPixel(x, top, color);
    image.setPixel(x, bottom, color);
  }
  for (int y = top; y <= bottom; ++y) {
    image.setPixel(left, y, color);
    image.setPixel(right, y, color);
  }
}

void FillDisc(QImage& image, int cx, int cy, int radius, int color) {
  for (int y = cy - radius; y <= cy + radius; ++y)
    for (int x = cx - radius; x <= cx + radius; ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) image.setPixel(x, y, color);
}

// A framed landscape: sky, sun and a hill whose slope rises to the left.
// The interior spans [left+1, right-1] x [top+1, bottom-1].
void DrawPicture(QImage& image, int left, int top, int right, int bottom, int sunRadius) {
  FillRect(image, left + 1, top + 1, right - 1, bottom - 1, kAqua);
  const int width = right - left - 1;
  const int height = bottom - top - 1;
  FillDisc(image, right - 1 - width / 4, top + 1 + height / 4, sunRadius, kYellow);
  for (int x = left + 1; x < right; ++x) {
    // The hill line falls from half height at the left edge to the bottom.
    const int crest = top + 1 + height / 2 + (x - left - 1) * (height / 2) / width;
    for (int y = crest; y < bottom; ++y) image.setPixel(x, y, y == crest ? kGreen : kLime);
  }
  FrameRect(image, left, top, right, bottom, kBlack);
  FrameRect(image, left + 1, top + 1, right - 1, bottom - 1, kWhite);
}

// An arrow pointing down and to the right, from the large picture to the
// small one: a two-pixel diagonal shaft ending in a right-angled head.
void DrawArrow(QImage& image, int fromX, int fromY, int length, int color) {
  for (int step = 0; step < length; ++step) {
    image.setPixel(fromX + step, fromY + step, color);
    image.setPixel(fromX + step + 1, fromY + step, color);
  }
  const int tipX = fromX + length;
  const int tipY = fromY + length;
  for (int i = 0; i < 5; ++i) {
    image.setPixel(tipX - i, tipY, color);
    image.setPixel(tipX, tipY - i, color);
  }
}

}  // namespace

QImage ProgramIconImage() {
  static const QRgb kPalette[16] = {
      qRgba(0, 0, 0, 0),  qRgb(0, 0, 0),       qRgb(255, 255, 255), qRgb(192, 192, 192),
      qRgb(128, 128, 128), qRgb(0, 0, 128),    qRgb(0, 0, 255),     qRgb(0, 255, 255),
      qRgb(0, 128, 128),  qRgb(0, 128, 0),     qRgb(0, 255, 0),     qRgb(255, 255, 0),
      qRgb(128, 128, 0),  qRgb(255, 0, 0),     qRgb(128, 0, 0),     qRgb(128, 0, 128),
  };
  QImage image(kIconSize, kIconSize, QImage::Format_Indexed8);
  image.setColorTable(QList<QRgb>(std::begin(kPalette), std::end(kPalette)));
  image.fill(kClear);
  DrawPicture(image, 0, 1, 22, 18, 3);
  DrawPicture(image, 19, 20, 31, 30, 1);
  DrawArrow(image, 6, 20, 9, kRed);
  return image;
}
