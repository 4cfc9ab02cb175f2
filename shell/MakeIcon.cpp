// Writes the program icon as PNG files for the desktop's icon theme, one
// per size: OUTPUT_DIR/<size>x<size>/quelvan.png.
#include <QDir>
#include <cstdio>

#include "shell/ProgramIcon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const QDir output(QString::fromLocal8Bit(argv[1]));
  for (int size : kProgramIconSizes) {
    const QString folder = QStringLiteral("%1x%1").arg(size);
    const QString file = output.filePath(folder + QStringLiteral("/quelvan.png"));
    if (!output.mkpath(folder) || !ProgramIconImage(size).save(file, "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
      return 1;
    }
  }
  return 0;
}
