// Recording stand-ins for what the window asks of the rest of the program.
#pragma once

#include <QByteArray>
#include <QList>
#include <functional>

#include "shell/Unit1.h"

struct FakeServices {
  QList<QByteArray> optimized;  // paths handed to the per-file job, in order
  QList<QByteArray> opened;     // paths handed to the opener, in order
  QList<QByteArray> previewed;  // paths whose preview was asked for
  // Runs inside the per-file job, before it returns; the argument counts
  // the files processed so far, this one included.
  std::function<void(int)> duringFile;

  KShellServices Bind() {
    KShellServices services;
    services.OptimizeFile = [this](const char* path) {
      optimized.append(QByteArray(path));
      if (duringFile) duringFile(static_cast<int>(optimized.size()));
    };
    // Leaves every path as it was.
    services.ExpandLongPath = [](char*) { return 0; };
    services.OpenFile = [this](const QByteArray& path) { opened.append(path); };
    services.LoadPreview = [this](const QByteArray& path, QSize box) {
      previewed.append(path);
      QImage image(box.width() / 2, box.height() / 2, QImage::Format_RGB32);
      image.fill(Qt::red);
      return image;
    };
    return services;
  }
};
