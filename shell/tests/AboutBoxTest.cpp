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
};

QTEST_MAIN(AboutBoxTest)
#include "AboutBoxTest.moc"
