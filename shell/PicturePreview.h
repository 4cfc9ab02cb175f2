// Turning a picture read by the project's own readers into an image the
// open dialog can show.
#pragma once

#include <QImage>
#include <QSize>

class KRgb;

// The picture reduced by nearest-pixel sampling to fit box, keeping its
// proportions; a picture smaller than the box keeps its size. A null image
// when the picture holds no pixels or the box is empty.
QImage PreviewImage(const KRgb& picture, QSize box);
