/*
 * Converts a KRgb's three channel planes into an RGB32 image that fits the box, sampling the
 * nearest source pixel.
 */
#include "shell/PicturePreview.h"

#include <algorithm>
#include <cstdint>

#include "core/KRgb.h"

QImage PreviewImage(const KRgb& picture, QSize box) {
  // The sizes are widened to 64 bits so that the cross products below cannot overflow.
  const std::int64_t width = picture.Width;
  const std::int64_t height = picture.Height;
  if (width <= 0 || height <= 0 || box.isEmpty() || picture.Red == nullptr || picture.Green == nullptr ||
      picture.Blue == nullptr)
    return {};
  // Fit by the tighter of the two ratios, without enlarging.
  std::int64_t outWidth = width;
  std::int64_t outHeight = height;
  // Compares the ratios without dividing. For example, 400x200 into a 160x160 box: 64000 > 32000
  // and 400 > 160, so the output is 160x80.
  if (width * box.height() > height * box.width()) {
    if (width > box.width()) {
      outWidth = box.width();
      outHeight = std::max<std::int64_t>(1, height * box.width() / width);
    }
  } else if (height > box.height()) {
    outHeight = box.height();
    outWidth = std::max<std::int64_t>(1, width * box.height() / height);
  }
  QImage image(static_cast<int>(outWidth), static_cast<int>(outHeight), QImage::Format_RGB32);
  // A failed allocation gives a null image, which is returned as the unreadable case.
  if (image.isNull()) return {};
  for (std::int64_t y = 0; y < outHeight; ++y) {
    // Nearest source row by truncation. For the 160x80 example, y = 79 reads row 79*200/80 = 197.
    const std::int64_t row = y * height / outHeight;
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(static_cast<int>(y)));
    for (std::int64_t x = 0; x < outWidth; ++x) {
      const std::int64_t column = x * width / outWidth;
      line[x] = qRgb(picture.Red[row][column], picture.Green[row][column], picture.Blue[row][column]);
    }
  }
  return image;
}
