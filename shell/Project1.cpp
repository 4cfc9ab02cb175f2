// Program entry: the application object, the main window, the hidden About
// box and the event loop.
#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QDesktopServices>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <vector>

#include "core/KRgb.h"
#include "optimize/Optimize.h"
#include "pathutil/LongPath.h"
#include "shell/BatchRun.h"
#include "shell/PicturePreview.h"
#include "shell/ProcessSetup.h"
#include "shell/ProgramIcon.h"
#include "shell/QtTranslation.h"
#include "shell/Unit1.h"
#include "shell/Unit2.h"
#include "shell/WindowFont.h"
#include "writers/replace/Interrupts.h"

namespace {

// An exception that leaves an event handler is reported through Qt's
// message handler, and the event loop goes on.
class KApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
      qCritical("Quelvan: %s", error.what());
    }
    return false;
  }
};

QImage LoadPreview(const QByteArray& path, QSize box) {
  KRgb picture;
  if (!picture.Load(path.constData())) return {};
  return PreviewImage(picture, box);
}

KShellServices ProgramServices() {
  KShellServices services;
  services.OptimizeFile = [](const char* path, OptimizeStop* stop) {
    return OptimizeFile(path, {.stop = stop});
  };
  services.ExpandLongPath = [](char* path) { return ExpandLongPath(path); };
  services.OpenFile = [](const QByteArray& path) { QDesktopServices::openUrl(FileUrlFromBytes(path)); };
  services.LoadPreview = LoadPreview;
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can open a file: a picture must never be given the
  // number of a closed standard descriptor and receive Qt's messages.
  if (!PrepareProcess()) return 1;
  // A signal to stop waits until no picture is half rewritten in place.
  HoldInterruptsDuringRewrites();
  try {
    // Every argument is a path for the list, so Qt is shown none of them:
    // a file named like one of its options must not change the program.
    const std::vector<QByteArray> arguments(argv + std::min(argc, 1), argv + argc);
    int applicationArgc = 1;
    KApplication application(applicationArgc, argv);
    QApplication::setApplicationName(QStringLiteral("Quelvan"));
    // Wayland compositors match the window to its desktop entry by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quelvan.Quelvan"));
    QApplication::setWindowIcon(ProgramIcon());
    InstallQtJapanese(application);
    QApplication::setFont(WindowFont());

    TForm1 Form1(ProgramServices(), arguments);
    TAboutBox AboutBox(&Form1);
    Form1.SetAboutBox(&AboutBox);
    Form1.show();
    QApplication::exec();
    // A file a cancel or close left behind is still being read or counted,
    // and will never be written: there is nothing to wait for.
    if (BatchWorkersLeftBehind() > 0) std::_Exit(0);
  } catch (const std::exception& error) {
    qCritical("Quelvan: %s", error.what());
  }
  return 0;
}
