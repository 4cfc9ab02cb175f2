// Recording stand-ins for what the window asks of the rest of the program.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QSemaphore>
#include <atomic>
#include <functional>
#include <new>

#include "shell/Unit1.h"

// The per-file job runs on the run's worker thread, as the optimiser does:
// it reads, checks the stop request, claims the writing and writes. One
// file can be held at its reading or its writing until released.
struct FakeServices {
  enum class Stage { Reading, Writing };

  QList<QByteArray> optimized;  // paths handed to the per-file job, in order
  QList<QByteArray> written;    // paths whose writing began, in order
  QList<QByteArray> opened;     // paths handed to the opener, in order
  QList<QByteArray> previewed;  // paths whose preview was asked for
  QMutex mutex;                 // guards optimized and written
  // Runs on the window's thread while the worker waits for it, as a file
  // is being read; the argument counts the files started so far, this one
  // included.
  std::function<void(int)> duringFile;
  int throwAtFile = 0;  // the file (counted as above) whose job throws std::bad_alloc
  QHash<QByteArray, OptimizeOutcome> outcomes;  // by path; untouched otherwise
  // The file (counted as above) held at holdStage: atHold is queued for the
  // window's thread, then the worker waits for Release.
  int holdFile = 0;
  Stage holdStage = Stage::Reading;
  std::function<void()> atHold;
  QSemaphore released;
  std::atomic<int> busy{0};  // jobs under way

  void Release() { released.release(); }

  QList<QByteArray> Optimized() {
    QMutexLocker lock(&mutex);
    return optimized;
  }
  QList<QByteArray> Written() {
    QMutexLocker lock(&mutex);
    return written;
  }

  OptimizeOutcome Optimize(const char* path, OptimizeStop* stop) {
    struct Busy {
      std::atomic<int>& count;
      explicit Busy(std::atomic<int>& c) : count(c) { ++count; }
      ~Busy() { --count; }
    } busyNow(busy);
    int count = 0;
    {
      QMutexLocker lock(&mutex);
      optimized.append(QByteArray(path));
      count = static_cast<int>(optimized.size());
    }
    if (count == throwAtFile) throw std::bad_alloc();
    if (duringFile)
      QMetaObject::invokeMethod(
          qApp, [this, count] { duringFile(count); }, Qt::BlockingQueuedConnection);
    Hold(count, Stage::Reading);
    OptimizeOutcome outcome;
    outcome.result = OptimizeResult::Cancelled;
    if (stop->Requested() || !stop->BeginWriting()) return outcome;
    {
      QMutexLocker lock(&mutex);
      written.append(QByteArray(path));
    }
    Hold(count, Stage::Writing);
    outcome.result = OptimizeResult::Untouched;
    outcome.untouchedReason = UntouchedReason::TooManyColors;
    outcome.sourceDepth = 24;
    outcome.colors = 300;
    return outcomes.value(QByteArray(path), outcome);
  }

  void Hold(int count, Stage stage) {
    if (count != holdFile || stage != holdStage) return;
    if (atHold) QMetaObject::invokeMethod(qApp, atHold, Qt::QueuedConnection);
    released.acquire();
  }

  KShellServices Bind() {
    KShellServices services;
    services.OptimizeFile = [this](const char* path, OptimizeStop* stop) { return Optimize(path, stop); };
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
