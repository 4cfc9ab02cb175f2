// The open dialog with its filters and preview, the picture preview itself
// and the file URLs that carry list entries byte for byte.
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>

#include "core/KRgb.h"
#include "shell/PicturePreview.h"
#include "shell/QtTranslation.h"
#include "shell/Unit1.h"
#include "shell/tests/FakeServices.h"

namespace {

// The file names the dialog's list shows for its current folder, sorted.
QStringList ShownNames(QFileDialog& dialog) {
  // The list is found by the object name Qt's widget dialog gives it; if it is missing, a
  // one-entry placeholder comes back, so a comparison fails by showing that text rather than by
  // dereferencing a null pointer.
  auto* view = dialog.findChild<QListView*>(QStringLiteral("listView"));
  if (view == nullptr) return {QStringLiteral("<no list view>")};
  QStringList names;
  // Only rows under the view's root index are read: that index is the folder the dialog shows, so
  // counting from the model's top level would not give that folder's entries.
  const QModelIndex root = view->rootIndex();
  for (int row = 0; row < view->model()->rowCount(root); ++row)
    names.append(view->model()->index(row, 0, root).data().toString());
  // The default sort is case sensitive, so upper-case names come first: "B.BMP" sorts before
  // "a.bmp", as the expected lists below are written.
  names.sort();
  return names;
}

// Creates each named file empty; a failed open is reported by QVERIFY, which returns from this
// helper only, so the calling test goes on.
void CreateFiles(const QTemporaryDir& folder, const QStringList& names) {
  for (const QString& name : names) {
    QFile file(folder.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
}

// A width x height picture whose pixel at (x, y) is red x*10, green y*10,
// blue 7.
struct TestPicture {
  KRgb picture;
  // Planes are indexed [y][x]; width and height must stay at 25 or under for red and green to keep
  // the values x*10 and y*10, e.g. x = 24 gives 240 but x = 26 would wrap to 4.
  TestPicture(int width, int height) {
    picture.Width = width;
    picture.Height = height;
    picture.Red = KRgb::AllocPlane(width, height);
    picture.Green = KRgb::AllocPlane(width, height);
    picture.Blue = KRgb::AllocPlane(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        picture.Red[y][x] = static_cast<std::uint8_t>(x * 10);
        picture.Green[y][x] = static_cast<std::uint8_t>(y * 10);
        picture.Blue[y][x] = 7;
      }
  }
};

}  // namespace

class OpenDialogTest : public QObject {
  Q_OBJECT

 private slots:
  // Each description keeps every character of its part of the filter string, the double blank in
  // the third included, while the patterns are the parenthesised list split at its semicolons.
  void filterStringGivesThreeFilters() {
    const QList<KFileFilter> filters = ParseFilterString(QString::fromUtf8(kOpenPictureFilter));
    QCOMPARE(filters.size(), 3);
    QCOMPARE(filters[0].description, QStringLiteral(u"ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp;*.dib)"));
    QCOMPARE(filters[0].patterns, (QStringList{"*.bmp", "*.dib"}));
    QCOMPARE(filters[1].description, QStringLiteral(u"PNM・PAM (*.pnm;*.ppm;*.pgm;*.pam)"));
    QCOMPARE(filters[1].patterns, (QStringList{"*.pnm", "*.ppm", "*.pgm", "*.pam"}));
    QCOMPARE(filters[2].description, QStringLiteral(u"すべてのﾌｧｲﾙ  (*)"));
    QCOMPARE(filters[2].patterns, QStringList{"*"});
  }

  // Patterns match regardless of letter case: B.BMP, c.Dib and f.PAM pass the lower-case patterns,
  // notes.txt passes only "*", and the folder sub shows under every filter.
  void dialogFiltersWithoutLetterCase() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    CreateFiles(folder, {"a.bmp", "B.BMP", "c.Dib", "d.ppm", "e.pgm", "f.PAM", "notes.txt"});
    QVERIFY(QDir(folder.path()).mkdir("sub"));

    FakeServices fakes;
    TForm1 form(fakes.Bind(), {});
    std::unique_ptr<QFileDialog> dialog(form.CreateOpenPictureDialog());
    // The lookups by object name below depend on Qt's own widget dialog, since a native dialog has
    // no such child widgets.
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
    // The list of file types shows the descriptions exactly, blanks and all,
    // with the first selected.
    // Found by the name Qt's dialog gives it, as the window finds it: this
    // fails should a later Qt rename the list.
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types != nullptr);
    QCOMPARE(types->count(), 3);
    QCOMPARE(types->itemText(0), QStringLiteral(u"ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp;*.dib)"));
    QCOMPARE(types->itemText(1), QStringLiteral(u"PNM・PAM (*.pnm;*.ppm;*.pgm;*.pam)"));
    QCOMPARE(types->itemText(2), QStringLiteral(u"すべてのﾌｧｲﾙ  (*)"));
    QCOMPARE(types->currentIndex(), 0);

    // The file system model fills the list after show() and in the background, so the names are
    // polled with QTRY_COMPARE instead of read once.
    dialog->setDirectory(folder.path());
    dialog->show();
    QTRY_COMPARE(ShownNames(*dialog), (QStringList{"B.BMP", "a.bmp", "c.Dib", "sub"}));

    // The user picks the second filter from the list of file types, then the third.
    types->setFocus();
    // A Down key on the focused combo box moves to the next entry as a user would, and the
    // dialog's list must follow the change.
    QTest::keyClick(types, Qt::Key_Down);
    QCOMPARE(types->currentIndex(), 1);
    QTRY_COMPARE(ShownNames(*dialog), (QStringList{"d.ppm", "e.pgm", "f.PAM", "sub"}));
    QTest::keyClick(types, Qt::Key_Down);
    QCOMPARE(types->currentIndex(), 2);
    QTRY_COMPARE(ShownNames(*dialog),
                 (QStringList{"B.BMP", "a.bmp", "c.Dib", "d.ppm", "e.pgm", "f.PAM", "notes.txt", "sub"}));
  }

  // Highlighting a file must hand its path, in the form QFile::encodeName gives, to the fake
  // services, and must leave a pixmap in the label named Preview.
  void highlightedFileIsPreviewed() {
    QTemporaryDir folder;
    CreateFiles(folder, {"one.bmp", "two.bmp"});
    FakeServices fakes;
    TForm1 form(fakes.Bind(), {});
    std::unique_ptr<QFileDialog> dialog(form.CreateOpenPictureDialog());
    dialog->setDirectory(folder.path());
    dialog->show();
    auto* preview = dialog->findChild<QLabel*>(QStringLiteral("Preview"));
    QVERIFY(preview != nullptr && preview->isVisible());
    // The user highlights a file in the list.
    auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
    QTRY_COMPARE(ShownNames(*dialog), (QStringList{"one.bmp", "two.bmp"}));
    // The model's row order is not assumed; both rows are scanned for two.bmp.
    for (int row = 0; row < 2; ++row) {
      const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
      if (index.data().toString() == "two.bmp") view->setCurrentIndex(index);
    }
    // Polled, since the preview follows the highlight only once events are processed.
    QTRY_VERIFY(fakes.previewed.contains(QFile::encodeName(folder.filePath("two.bmp"))));
    QVERIFY(!preview->pixmap().isNull());
  }

  // N1Click opens the dialog modally and returns only when it closes, so the steps inside it are
  // queued with a zero-delay timer that fires within the dialog's own event loop.
  void chosenFilesAreAppendedInOrder() {
    QTemporaryDir folder;
    CreateFiles(folder, {"x.bmp", "y.bmp"});
    FakeServices fakes;
    TForm1 form(fakes.Bind(), {});
    form.AppendEntry("earlier");
    QTimer::singleShot(0, &form, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      dialog->setDirectory(folder.path());
      // A quoted, blank-separated list is the form the dialog's file-name field takes for several
      // files; accepting then adds x.bmp and y.bmp after the entry "earlier" at index 0.
      dialog->selectFile(QStringLiteral("\"x.bmp\" \"y.bmp\""));
      QMetaObject::invokeMethod(dialog, "accept");
    });
    form.N1Click();
    QCOMPARE(form.ListBox1->count(), 3);
    QCOMPARE(form.EntryPath(1), QFile::encodeName(folder.filePath("x.bmp")));
    QCOMPARE(form.EntryPath(2), QFile::encodeName(folder.filePath("y.bmp")));

    // Cancelling adds nothing.
    QTimer::singleShot(0, &form, [] { QApplication::activeModalWidget()->close(); });
    form.N1Click();
    QCOMPARE(form.ListBox1->count(), 3);
  }

  // Rows cover plain ASCII, characters a URL must escape, bytes that are valid UTF-8 and bytes
  // that are not; every row must come back byte for byte.
  void fileUrlsCarryPathBytesExactly_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("plain") << QByteArray("/tmp/picture.bmp");
    QTest::newRow("blanks and signs") << QByteArray("/tmp/a b#c%d?e;f.bmp");
    QTest::newRow("utf-8") << QByteArray("/tmp/\xe7\x94\xbb\xe5\x83\x8f.bmp");
    QTest::newRow("shift-jis") << QByteArray("/tmp/\x89\xe6\x91\x9c.bmp");
    QTest::newRow("stray bytes") << QByteArray("/tmp/\xff\xfe\x80.bmp");
  }
  void fileUrlsCarryPathBytesExactly() {
    QFETCH(QByteArray, path);
    const QUrl url = FileUrlFromBytes(path);
    QVERIFY(url.isLocalFile());
    QCOMPARE(BytesFromFileUrl(url), path);
    // What travels as text (a drop's URI list, the opener's argument) comes
    // back the same.
    QCOMPARE(BytesFromFileUrl(QUrl::fromEncoded(url.toEncoded())), path);
    // Qt's own toLocalFile is compared only for paths that survive a UTF-8 round trip; paths with
    // bytes outside UTF-8 skip this check.
    if (QString::fromUtf8(path).toUtf8() == path) QCOMPARE(url.toLocalFile(), QString::fromUtf8(path));
  }

  void relativePathsAreTakenFromTheCurrentFolder() {
    // A relative path is resolved against the process's current folder at the time of the call.
    const QUrl url = FileUrlFromBytes("sub/p.bmp");
    QCOMPARE(url.toLocalFile(), QDir::current().absoluteFilePath("sub/p.bmp"));
  }

  // The expected sizes keep the aspect ratio inside the box and never enlarge: 20 x 4 in 10 x 10
  // halves to 10 x 2, and 25 x 1 in 5 x 5 becomes 5 x 1, keeping its single row.
  void previewSamplesThePictureToFit_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("smaller than the box") << QSize(3, 2) << QSize(10, 10) << QSize(3, 2);
    QTest::newRow("wide") << QSize(20, 4) << QSize(10, 10) << QSize(10, 2);
    QTest::newRow("tall") << QSize(4, 20) << QSize(10, 10) << QSize(2, 10);
    QTest::newRow("one pixel high") << QSize(25, 1) << QSize(5, 5) << QSize(5, 1);
  }
  void previewSamplesThePictureToFit() {
    QFETCH(QSize, picture);
    QFETCH(QSize, box);
    QFETCH(QSize, expected);
    TestPicture source(picture.width(), picture.height());
    const QImage image = PreviewImage(source.picture, box);
    QCOMPARE(image.size(), expected);
    // Every preview pixel is the source pixel at the scaled position.
    for (int y = 0; y < expected.height(); ++y)
      for (int x = 0; x < expected.width(); ++x) {
        // Nearest sample by integer division: in the wide row, preview x = 3 takes column 3 * 20 /
        // 10 = 6, so red 60, and preview y = 1 takes row 1 * 4 / 2 = 2, so green 20.
        const int column = x * picture.width() / expected.width();
        const int row = y * picture.height() / expected.height();
        QCOMPARE(image.pixel(x, y), qRgb(column * 10, row * 10, 7));
      }
  }

  void previewOfNothingIsNull() {
    // A default KRgb has no planes; it and a box of zero width must both give a null image.
    KRgb empty;
    QVERIFY(PreviewImage(empty, QSize(10, 10)).isNull());
    TestPicture source(2, 2);
    QVERIFY(PreviewImage(source.picture, QSize(0, 10)).isNull());
  }

  // Last, since the translation stays installed: Qt's own texts in the
  // dialog speak Japanese like the rest of the window.
  void dialogSpeaksJapaneseOnceQtsTranslationIsInstalled() {
    // Fails at once if Qt's Japanese catalogue cannot be installed, so the checks below never run
    // against untranslated texts.
    QVERIFY(InstallQtJapanese(*QCoreApplication::instance()));
    FakeServices fakes;
    TForm1 form(fakes.Bind(), {});
    std::unique_ptr<QFileDialog> dialog(form.CreateOpenPictureDialog());
    auto isJapanese = [](const QString& text) {
      // Counts a text as Japanese when any character is at or above U+3000, a range that holds
      // kana, ideographs and half-width katakana; plain ASCII texts fail.
      return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x3000; });
    };
    // These object names are the ones Qt's widget dialog gives its labels; a missing label reports
    // its name.
    for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
      auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
      QVERIFY2(label != nullptr, name);
      QVERIFY2(isJapanese(label->text()), qPrintable(label->text()));
    }
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(buttons != nullptr);
    // The Open and Cancel buttons take their text from Qt, not from the program, so that text
    // shows whether the catalogue took effect.
    for (QDialogButtonBox::StandardButton which : {QDialogButtonBox::Open, QDialogButtonBox::Cancel}) {
      QPushButton* button = buttons->button(which);
      QVERIFY(button != nullptr);
      QVERIFY2(isJapanese(button->text()), qPrintable(button->text()));
    }
  }
};

QTEST_MAIN(OpenDialogTest)
#include "OpenDialogTest.moc"
