// The About box and the program icon on the offscreen platform.
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "shell/ProgramIcon.h"
#include "shell/Unit1.h"
#include "shell/Unit2.h"
#include "shell/tests/FakeServices.h"

class AboutBoxTest : public QObject {
  Q_OBJECT

 private slots:
  void captionsAndLayout() {
    TAboutBox box;
    QCOMPARE(box.windowTitle(), QStringLiteral(u"ﾊﾞｰｼﾞｮﾝ情報"));
    QCOMPARE(box.size(), QSize(298, 213));
    QCOMPARE(box.minimumSize(), box.maximumSize());
    QVERIFY(!(box.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(box.Panel1->geometry(), QRect(8, 8, 281, 161));
    QCOMPARE(box.ProgramIcon->geometry(), QRect(8, 8, 65, 57));
    QVERIFY(box.ProgramIcon->hasScaledContents());
    QCOMPARE(box.ProgramIcon->pixmap().size(), QSize(32, 32));
    struct Expected {
      QLabel* label;
      QString text;
      QPoint place;
    };
    for (const Expected& e : {Expected{box.ProductName, "Quelvan", {88, 16}},
                              Expected{box.Version, "Version 1.05", {88, 40}},
                              Expected{box.Copyright, {}, {30, 81}}, Expected{box.Label1, {}, {29, 103}},
                              Expected{box.Label2, {}, {28, 118}}}) {
      QCOMPARE(e.label->parentWidget(), box.Panel1);
      QCOMPARE(e.label->pos(), e.place);
      if (!e.text.isEmpty()) QCOMPARE(e.label->text(), e.text);
      QVERIFY(!e.label->text().isEmpty());
      // Sized to its text and inside the panel, so nothing is cut off.
      QVERIFY2(e.label->width() >= e.label->sizeHint().width(), qPrintable(e.label->text()));
      QVERIFY2(e.label->geometry().right() < box.Panel1->width(), qPrintable(e.label->text()));
    }
    QCOMPARE(box.OKButton->text(), QStringLiteral("OK"));
    QCOMPARE(box.OKButton->geometry(), QRect(111, 180, 75, 25));
    QVERIFY(box.OKButton->isDefault());
  }

  // About1Click shows the box modally, centred on the screen; OK or Enter
  // closes it with the OK result, and it opens again each time.
  void opensModallyAndClosesWithOkOrEnter() {
    FakeServices fakes;
    TForm1 form(fakes.Bind(), {});
    TAboutBox box(&form);
    form.SetAboutBox(&box);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    const std::function<void(TAboutBox&)> closers[] = {
        [](TAboutBox& shown) { QTest::mouseClick(shown.OKButton, Qt::LeftButton); },
        [](TAboutBox& shown) { QTest::keyClick(&shown, Qt::Key_Return); },
        [](TAboutBox& shown) { QTest::keyClick(&shown, Qt::Key_Enter); },
    };
    for (const auto& closeBox : closers) {
      bool wasModal = false;
      QPoint centre;
      QTimer::singleShot(0, &box, [&] {
        wasModal = QApplication::activeModalWidget() == &box && box.isModal();
        centre = box.geometry().center();
        closeBox(box);
      });
      form.About1->trigger();
      QVERIFY(wasModal);
      QVERIFY(!box.isVisible());
      QCOMPARE(box.result(), int(QDialog::Accepted));
      const QPoint screenCentre = box.screen()->geometry().center();
      QVERIFY2((centre - screenCentre).manhattanLength() <= 4, qPrintable(QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y())));
    }
  }

  void iconIs32By32In16Colours() {
    const QImage icon = ProgramIconImage();
    QCOMPARE(icon.size(), QSize(32, 32));
    QCOMPARE(icon.colorCount(), 16);
    // A real picture, not one flat colour: several palette entries are used.
    QSet<int> used;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) used.insert(icon.pixelIndex(x, y));
    QVERIFY(used.size() >= 6);
    QVERIFY(used.contains(0));  // the transparent background
    QCOMPARE(qAlpha(icon.color(0)), 0);
  }

  // Every size shows the same design, drawn at its own resolution: points
  // of the 32 x 32 design land on the same colours at every size, and
  // lines grow with the size instead of staying one pixel thin.
  void everyIconSizeDrawsTheSameDesign_data() {
    QTest::addColumn<int>("size");
    for (int size : kProgramIconSizes) QTest::newRow(qPrintable(QString::number(size))) << size;
  }
  void everyIconSizeDrawsTheSameDesign() {
    QFETCH(int, size);
    const QImage icon = ProgramIconImage(size);
    QCOMPARE(icon.size(), QSize(size, size));
    QCOMPARE(icon.colorTable(), ProgramIconImage().colorTable());
    struct Landmark {
      int x, y;
      QRgb colour;
    };
    const Landmark landmarks[] = {
        {0, 0, qRgba(0, 0, 0, 0)},     // background above the large picture
        {27, 5, qRgba(0, 0, 0, 0)},    // background right of it
        {16, 6, qRgb(255, 255, 0)},    // the large picture's sun
        {3, 15, qRgb(0, 255, 0)},      // its hill
        {13, 29, qRgb(255, 0, 0)},     // the arrow's head
        {31, 30, qRgb(0, 0, 0)},       // the small picture's frame
    };
    for (const Landmark& mark : landmarks) {
      const int x = (2 * mark.x + 1) * size / 64;
      const int y = (2 * mark.y + 1) * size / 64;
      QVERIFY2(icon.pixel(x, y) == mark.colour, qPrintable(QStringLiteral("design point %1,%2").arg(mark.x).arg(mark.y)));
    }
    // The large picture's left frame: one design pixel wide, so as many
    // black pixels in a row as the size has pixels per design pixel,
    // rounded.
    const int row = size / 2;
    int black = 0;
    while (icon.pixel(black, row) == qRgb(0, 0, 0)) ++black;
    QCOMPARE(black, std::max(1, (size + 16) / 32));
  }

  void windowsGetEveryIconSize() {
    QList<QSize> sizes;
    for (int size : kProgramIconSizes) sizes.append(QSize(size, size));
    QCOMPARE(ProgramIcon().availableSizes(), sizes);
  }
};

QTEST_MAIN(AboutBoxTest)
#include "AboutBoxTest.moc"
