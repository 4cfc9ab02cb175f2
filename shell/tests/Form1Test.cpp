// The main window on the offscreen platform: captions, layout, keys, the
// file list and the optimise run, with recording fakes for the optimiser
// and the opener.
#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <cerrno>
#include <new>

#include "shell/BatchRun.h"

#include "shell/Unit1.h"
#include "shell/tests/FakeServices.h"

namespace {

// Logs the visible steps of the window's state switches, in order: enabling
// and disabling of the menus and controls, showing and hiding, and the
// progress bar's position together with its maximum at that moment.
class StateRecorder : public QObject {
 public:
  // Watching the five widgets through an event filter catches changes made directly on them. The
  // three menus are followed through their menu actions' enabledChanged signal instead, because a
  // menu in the menu bar is enabled and disabled through that action.
  explicit StateRecorder(TForm1& form) : Form(form) {
    // The filter sees only the events of these five widgets, so changes to the window itself or to
    // any other child never reach the log.
    for (QWidget* widget : {static_cast<QWidget*>(form.ProgressBar2), static_cast<QWidget*>(form.Button3),
                            static_cast<QWidget*>(form.Button1), static_cast<QWidget*>(form.Button2),
                            static_cast<QWidget*>(form.ListBox1)})
      widget->installEventFilter(this);
    for (QMenu* menu : {form.File1, form.Edit1, form.Help1})
      connect(menu->menuAction(), &QAction::enabledChanged, this,
              [this, menu](bool enabled) { Log.append(menu->objectName() + (enabled ? " enabled" : " disabled")); });
    // The maximum is read when the value changes, so the log shows whether the bar's range was set
    // before a position was shown. For example, "position 0 of 2" proves the maximum had already
    // become the entry count.
    connect(form.ProgressBar2, &QProgressBar::valueChanged, this, [this](int value) {
      Log.append(QStringLiteral("ProgressBar2 position %1 of %2").arg(value).arg(Form.ProgressBar2->maximum()));
    });
  }

  // Public so that a test can append its own markers, such as "file", between the recorded steps
  // and check their order.
  QStringList Log;

 protected:
  // Always returns false, so every event still reaches its widget; the recorder only watches.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QString name = watched->objectName();
    switch (event->type()) {
      // The enabled state has already changed by the time this event is sent, so isEnabled gives
      // the new state.
      case QEvent::EnabledChange:
        Log.append(name + (static_cast<QWidget*>(watched)->isEnabled() ? " enabled" : " disabled"));
        break;
      // The bar's maximum is logged at the moment it is shown, which in the running switch is
      // still 100, before the run sets it to the entry count.
      case QEvent::ShowToParent:
        Log.append(watched == Form.ProgressBar2
                       ? QStringLiteral("ProgressBar2 shown, maximum %1").arg(Form.ProgressBar2->maximum())
                       : name + " shown");
        break;
      case QEvent::HideToParent:
        Log.append(name + " hidden");
        break;
      default:
        break;
    }
    return false;
  }

 private:
  // Held by reference: a recorder must not outlive the form it watches.
  TForm1& Form;
};

// Returns the visible texts in row order, so a comparison also checks the order the entries are
// in.
QStringList EntryTexts(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts.append(list->item(i)->text());
  return texts;
}

// Posted rather than sent, so the key is handled only when the event loop next runs; during a run,
// that is when the run handles events. The application takes ownership of each posted event.
void PostKey(QWidget* receiver, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QCoreApplication::postEvent(receiver, new QKeyEvent(QEvent::KeyPress, key, modifiers));
  QCoreApplication::postEvent(receiver, new QKeyEvent(QEvent::KeyRelease, key, modifiers));
}

}  // namespace

// init and cleanup run around each test function and each of its data rows, so every test starts
// with fresh fakes and a fresh window.
class Form1Test : public QObject {
  Q_OBJECT

 private:
  // Declared before Form, so Form is destroyed first; the callbacks bound into the window point
  // into Fakes, which must outlive them.
  std::unique_ptr<FakeServices> Fakes;
  std::unique_ptr<TForm1> Form;

  // Entries are appended before showing. The wait for an active window is needed because key
  // clicks and focus checks depend on the window having focus.
  void ShowForm(const QList<QByteArray>& entries = {}) {
    for (const QByteArray& entry : entries) Form->AppendEntry(entry);
    Form->show();
    Form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(Form.get()));
  }

  // The selection is cleared first so that exactly the listed rows end up selected; an empty list
  // leaves nothing selected.
  void SelectRows(const QList<int>& rows) {
    Form->ListBox1->clearSelection();
    for (int row : rows) Form->ListBox1->item(row)->setSelected(true);
  }

 private slots:
  // The window is built with no command-line arguments, so its list starts empty.
  void init() {
    Fakes = std::make_unique<FakeServices>();
    Form = std::make_unique<TForm1>(Fakes->Bind(), std::vector<QByteArray>{});
  }
  // One Release frees the one file a test can hold. Waiting for busy to reach zero keeps a worker
  // from writing into fakes that are about to be destroyed.
  void cleanup() {
    // Workers left behind end before what they record goes.
    Fakes->Release();
    // QTRY_COMPARE keeps running the event loop while it waits, so calls that a worker queues for
    // this thread can still complete.
    QTRY_COMPARE(Fakes->busy.load(), 0);
    Form.reset();
  }

  // Checks the menu and button texts with their mnemonics, the order of each menu's actions and
  // their shortcuts.
  void captionsAndShortcuts() {
    QCOMPARE(Form->windowTitle(), QStringLiteral("Quelvan"));
    const QList<QAction*> menus = Form->menuBar()->actions();
    QCOMPARE(menus.size(), 3);
    QCOMPARE(menus[0]->text(), QStringLiteral(u"ﾌｧｲﾙ(&F)"));
    QCOMPARE(menus[1]->text(), QStringLiteral(u"編集(&E)"));
    QCOMPARE(menus[2]->text(), QStringLiteral(u"ﾍﾙﾌﾟ(&H)"));
    QCOMPARE(Form->File1->actions(), (QList<QAction*>{Form->N1, Form->Close1}));
    QCOMPARE(Form->Edit1->actions(), (QList<QAction*>{Form->F31, Form->N2}));
    QCOMPARE(Form->Help1->actions(), (QList<QAction*>{Form->About1}));
    QCOMPARE(Form->N1->text(), QStringLiteral(u"ﾌｧｲﾙを開く"));
    QCOMPARE(Form->N1->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    QCOMPARE(Form->Close1->text(), QStringLiteral(u"閉じる (ESC)"));
    // Close carries no shortcut; Escape closing the window is handled elsewhere and is tested from
    // every control below.
    QVERIFY(Form->Close1->shortcut().isEmpty());
    QCOMPARE(Form->F31->text(), QStringLiteral(u"最適化"));
    QCOMPARE(Form->F31->shortcut(), QKeySequence(Qt::Key_F3));
    QCOMPARE(Form->N2->text(), QStringLiteral(u"ﾌｧｲﾙｸﾘｱ"));
    QCOMPARE(Form->N2->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Delete));
    QCOMPARE(Form->About1->text(), QStringLiteral(u"ﾊﾞｰｼﾞｮﾝ情報 (&A)"));
    QVERIFY(Form->About1->shortcut().isEmpty());

    QCOMPARE(Form->Button3->text(), QStringLiteral(u"最適化  (F3) "));
    QCOMPARE(Form->Button1->text(), QStringLiteral(u"キャンセル"));
    QCOMPARE(Form->Button2->text(), QStringLiteral(u"ﾌｧｲﾙｸﾘｱ"));

    // The Japanese texts must come out in a Japanese font, never as boxes.
    const QString family = QFontInfo(Form->Button2->font()).family();
    // The family that was actually chosen is printed on failure, so a fallback font shows up in
    // the report.
    QVERIFY2(family == QStringLiteral(u"ＭＳ Ｐゴシック") || family == QStringLiteral("IPAPGothic"), qPrintable(family));
    // A fixed pixel size of 12, which the row-height check below depends on.
    QCOMPARE(Form->ListBox1->font().pixelSize(), 12);
  }

  // Checks exact geometry, the window flags, the idle state of the controls and the tab order.
  void placesSizesAndStartState() {
    ShowForm({"a.bmp"});
    QCOMPARE(Form->pos(), QPoint(101, 90));
    QCOMPARE(Form->centralWidget()->size(), QSize(330, 243));
    QCOMPARE(Form->ProgressBar2->geometry(), QRect(8, 4, 145, 16));
    QCOMPARE(Form->Button3->geometry(), QRect(159, 2, 75, 25));
    QCOMPARE(Form->Button1->geometry(), QRect(159, 2, 75, 25));
    QCOMPARE(Form->Button2->geometry(), QRect(242, 2, 75, 25));
    QCOMPARE(Form->ListBox1->geometry(), QRect(8, 32, 313, 201));
    // A row is 12 pixels tall or the font's line height, whichever is larger; with a 15-pixel line
    // height, for example, the row must be 15.
    QCOMPARE(Form->ListBox1->visualItemRect(Form->ListBox1->item(0)).height(),
             std::max(12, QFontMetrics(Form->ListBox1->font()).height()));
    QCOMPARE(Form->ListBox1->selectionMode(), QAbstractItemView::ExtendedSelection);
    QVERIFY(Form->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(Form->windowFlags() & Qt::WindowMaximizeButtonHint));

    // Idle state: the bar is hidden with its maximum at 100, and Cancel is hidden and disabled in
    // the same place as the optimise button, which it replaces during a run.
    QVERIFY(Form->ProgressBar2->isHidden());
    QCOMPARE(Form->ProgressBar2->maximum(), 100);
    QVERIFY(Form->Button3->isVisible() && Form->Button3->isEnabled());
    QVERIFY(Form->Button1->isHidden() && !Form->Button1->isEnabled());
    QVERIFY(Form->Button2->isVisible() && Form->Button2->isEnabled());

    // Walks the focus chain once around, starting and ending at the list, and collects only
    // widgets that take Tab focus.
    QStringList tabOrder;
    QWidget* widget = Form->ListBox1;
    do {
      if (widget->focusPolicy() & Qt::TabFocus) tabOrder.append(widget->objectName());
      widget = widget->nextInFocusChain();
    } while (widget != Form->ListBox1);
    QCOMPARE(tabOrder, (QStringList{"ListBox1", "Button3", "Button1", "Button2"}));

    // Only the list follows the window's size.
    Form->resize(Form->width() + 50, Form->height() + 40);
    QTRY_COMPARE(Form->ListBox1->geometry(), QRect(8, 32, 363, 241));
    QCOMPARE(Form->Button2->geometry(), QRect(242, 2, 75, 25));
    QCOMPARE(Form->ProgressBar2->geometry(), QRect(8, 4, 145, 16));
  }

  void longEntriesAreShownWholeBehindAScrollBar() {
    // Twelve repetitions of the folder make the path far wider than the 313-pixel list.
    const QString folders = QStringLiteral("/home/user/") + QStringLiteral("long folder name/").repeated(12);
    ShowForm({"a.bmp", (folders + QStringLiteral(u"写真.bmp")).toUtf8(), "b.bmp"});
    QListWidget* list = Form->ListBox1;
    QTRY_VERIFY(list->horizontalScrollBar()->isVisible());
    // The long line is as wide as its text, and the view scrolls far enough
    // to show its end: the file name.
    QListWidgetItem* longEntry = list->item(1);
    // Measured with the list's own font; an item rect at least this wide means the text is not
    // elided.
    const int textWidth = QFontMetrics(list->font()).horizontalAdvance(longEntry->text());
    QVERIFY(list->visualItemRect(longEntry).width() >= textWidth);
    // The scroll range plus the visible width must cover the whole text, or the end of the line
    // could never be scrolled into view.
    QVERIFY(list->horizontalScrollBar()->maximum() + list->viewport()->width() >= textWidth);
    list->scrollToItem(longEntry);
    list->horizontalScrollBar()->setValue(list->horizontalScrollBar()->maximum());
    // Once scrolled fully right, the entry's right edge must lie inside the viewport, with one
    // pixel of slack.
    QVERIFY(list->visualItemRect(longEntry).right() <= list->viewport()->width() + 1);

    // Short entries need no scroll bar.
    Form->Button2Click();
    Form->AppendEntry("c.bmp");
    QTRY_VERIFY(!list->horizontalScrollBar()->isVisible());
  }

  // Two ways to start a run that must both end with focus back on the list.
  void focusReturnsToTheListAfterARun_data() {
    QTest::addColumn<bool>("byMouse");
    QTest::newRow("Optimise button clicked") << true;
    QTest::newRow("F3 in the list") << false;
  }
  void focusReturnsToTheListAfterARun() {
    QFETCH(bool, byMouse);
    ShowForm({"a", "b"});
    Form->ListBox1->setFocus();
    // Setting focus can need event processing before focusWidget reports it.
    QTRY_COMPARE(QApplication::focusWidget(), Form->ListBox1);
    if (byMouse)
      QTest::mouseClick(Form->Button3, Qt::LeftButton);
    else
      QTest::keyClick(Form->ListBox1, Qt::Key_F3);
    // Checked with no waiting: the click returns only once the run is over.
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"a", "b"}));
    QCOMPARE(QApplication::focusWidget(), Form->ListBox1);
    // Delete acts on the list straight away.
    SelectRows({0});
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    QCOMPARE(EntryTexts(Form->ListBox1), QStringList{"b"});
  }

  // Escape must close the window whichever of these controls has focus.
  void escapeClosesFromAnyControl_data() {
    QTest::addColumn<QString>("focused");
    QTest::newRow("list") << "ListBox1";
    QTest::newRow("optimise button") << "Button3";
    QTest::newRow("clear button") << "Button2";
  }
  void escapeClosesFromAnyControl() {
    QFETCH(QString, focused);
    ShowForm({"a.bmp"});
    auto* widget = Form->findChild<QWidget*>(focused);
    widget->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), widget);
    QTest::keyClick(widget, Qt::Key_Escape);
    // Escape hides the window and also sets the cancel flag, which stops a run that is under way.
    QVERIFY(!Form->isVisible());
    QVERIFY(Form->CancelFlag);
  }

  // Shift does not change what Delete does. With nothing selected, every entry stays.
  void deleteRemovesSelectedEntries_data() {
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QStringList>("left");
    const QStringList all = {"0", "1", "2", "3", "4"};
    QTest::newRow("rows 1 2 4") << QList<int>{1, 2, 4} << Qt::KeyboardModifiers() << QStringList{"0", "3"};
    QTest::newRow("shift too") << QList<int>{0, 1} << Qt::KeyboardModifiers(Qt::ShiftModifier)
                               << QStringList{"2", "3", "4"};
    QTest::newRow("all") << QList<int>{0, 1, 2, 3, 4} << Qt::KeyboardModifiers() << QStringList{};
    QTest::newRow("nothing selected") << QList<int>{} << Qt::KeyboardModifiers() << all;
  }
  void deleteRemovesSelectedEntries() {
    QFETCH(QList<int>, selected);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QStringList, left);
    ShowForm({"0", "1", "2", "3", "4"});
    SelectRows(selected);
    QTest::keyClick(Form->ListBox1, Qt::Key_Delete, modifiers);
    QCOMPARE(EntryTexts(Form->ListBox1), left);
    // Delete must never be taken for the key that opens entries.
    QVERIFY(Fakes->opened.isEmpty());
  }

  // With the list focused and row 1 selected, a plain Delete would remove only that row;
  // Ctrl+Delete must clear everything.
  void ctrlDeleteClearsTheWholeListEvenWhenFocused() {
    ShowForm({"0", "1", "2"});
    Form->ListBox1->setFocus();
    SelectRows({1});
    QTest::keyClick(Form->ListBox1, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(Form->ListBox1->count(), 0);
    // Clear on an empty list does nothing.
    Form->Button2->click();
    QCOMPARE(Form->ListBox1->count(), 0);
  }

  void enterAndDoubleClickOpenEverySelectedEntry_data() {
    QTest::addColumn<bool>("doubleClick");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QList<QByteArray>>("opened");
    // Selected rows 3, 0 and 2 open a, c and d: in row order, not in the order they were selected.
    QTest::newRow("enter, three") << false << QList<int>{3, 0, 2} << QList<QByteArray>{"a", "c", "d"};
    QTest::newRow("enter, none") << false << QList<int>{} << QList<QByteArray>{};
    QTest::newRow("double-click, two") << true << QList<int>{1, 3} << QList<QByteArray>{"b", "d"};
  }
  void enterAndDoubleClickOpenEverySelectedEntry() {
    QFETCH(bool, doubleClick);
    QFETCH(QList<int>, selected);
    QFETCH(QList<QByteArray>, opened);
    ShowForm({"a", "b", "c", "d"});
    SelectRows(selected);
    if (doubleClick) {
      // On the entry that is not selected: every selected entry opens, not
      // the one under the mouse. The click itself changes the selection
      // first, so the double-click event is sent on its own.
      QMouseEvent event(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(Form->ListBox1->viewport(), &event);
    } else {
      QTest::keyClick(Form->ListBox1, Qt::Key_Return);
    }
    QCOMPARE(Fakes->opened, opened);
    // Opening leaves every entry in the list.
    QCOMPARE(Form->ListBox1->count(), 4);
  }

  void commandLineArgumentsAreListedWhole() {
    // The expansion may use 260 bytes of the buffer, however short the
    // argument; the sanitizer build catches a smaller buffer.
    KShellServices services = Fakes->Bind();
    // Only the short name is expanded, to 259 characters plus the terminator, which is 260 bytes.
    // Returning 0 leaves every other argument as it was.
    services.ExpandLongPath = [](char* path) {
      if (std::string(path) != "SHORT~1.BMP") return 0;
      std::string expanded(259, 'x');
      std::copy(expanded.begin(), expanded.end(), path);
      path[259] = '\0';
      return 1;
    };
    // Much longer than 260 bytes, so this argument must not go through a fixed-size buffer.
    const QByteArray longArgument(5000, 'L');
    // Bytes that are not valid UTF-8 must be kept byte for byte in the entry's path, whatever the
    // list shows.
    const QByteArray notUtf8("/tmp/\xff\xfe.bmp");
    // Built on the stack, apart from the fixture's window, so that arguments can be passed in; it
    // is never shown.
    TForm1 form(services, {QByteArray("SHORT~1.BMP"), longArgument, notUtf8, QByteArray("missing.bmp")});
    QCOMPARE(form.ListBox1->count(), 4);
    QCOMPARE(form.EntryPath(0), QByteArray(259, 'x'));
    QCOMPARE(form.EntryPath(1), longArgument);
    QCOMPARE(form.EntryPath(2), notUtf8);
    QCOMPARE(form.EntryPath(3), QByteArray("missing.bmp"));
    // A plain ASCII path is shown exactly as given.
    QCOMPARE(form.ListBox1->item(3)->text(), QStringLiteral("missing.bmp"));
  }

  void droppedFilesAreAppendedWholeAndInOrder() {
    ShowForm({"first"});
    const QByteArray longName = "/tmp/" + QByteArray(400, 'n') + ".bmp";
    const QByteArray notUtf8 = "/tmp/\x83\x74\x83\x40\x83\x43\x83\x8b.bmp";  // Shift-JIS bytes
    QMimeData mime;
    // Four URLs, of which three come through: the web URL is not a local file and is dropped,
    // while the directory is listed like a file. That makes the first entry plus three, for a
    // total of four.
    mime.setUrls({FileUrlFromBytes(longName), FileUrlFromBytes(notUtf8), QUrl("https://example.invalid/x.bmp"),
                  QUrl::fromLocalFile("/tmp")});
    QDragEnterEvent enter(QPoint(50, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Form.get(), &enter);
    // A real window system delivers the drop only if the enter event was accepted.
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(50, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(Form.get(), &drop);
    QCOMPARE(Form->ListBox1->count(), 4);
    QCOMPARE(Form->EntryPath(0), QByteArray("first"));
    QCOMPARE(Form->EntryPath(1), longName);
    QCOMPARE(Form->EntryPath(2), notUtf8);
    QCOMPARE(Form->EntryPath(3), QByteArray("/tmp"));
  }

  void runPassesEveryEntryByteForByte() {
    const QByteArray notUtf8("/tmp/\xff\x80.bmp");
    // The duplicate path is processed once for each entry, and the bar ends at 3 of 3.
    ShowForm({"b.bmp", notUtf8, "b.bmp"});
    QTest::mouseClick(Form->Button3, Qt::LeftButton);
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"b.bmp", notUtf8, "b.bmp"}));
    QCOMPARE(Form->ProgressBar2->value(), 3);
    QCOMPARE(Form->ListBox1->count(), 3);
  }

  void stateTablesSwitchInOrder() {
    ShowForm({"a", "b"});
    // Created after the window is shown, so showing the window is not logged.
    StateRecorder recorder(*Form);
    // duringFile runs on the window's thread while the worker waits for it. The "file" marker
    // therefore lands between the position updates and shows that each file is processed after the
    // bar moves to its index.
    Fakes->duringFile = [&](int) { recorder.Log.append(QStringLiteral("file")); };
    Form->Button3Click();
    // The switch to the running state disables the menus and then the controls, shows the bar
    // while its maximum is still 100, and then sets position 0 of 2. The switch back mirrors it.
    const QStringList expected = {
        "File1 disabled", "Edit1 disabled", "Help1 disabled", "ListBox1 disabled", "Button2 disabled",
        "ProgressBar2 shown, maximum 100", "ProgressBar2 position 0 of 2", "Button1 shown", "Button1 enabled",
        "Button3 hidden", "Button3 disabled",
        "file", "ProgressBar2 position 1 of 2", "file", "ProgressBar2 position 2 of 2",
        "ProgressBar2 hidden", "Button3 shown", "Button3 enabled", "Button1 hidden", "Button1 disabled",
        "File1 enabled", "Edit1 enabled", "Help1 enabled", "ListBox1 enabled", "Button2 enabled"};
    QCOMPARE(recorder.Log, expected);
  }

  void duringRunOnlyCancelCloseAndDropAct() {
    ShowForm({"a", "b", "c"});
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile("/tmp/dropped.bmp")});
    bool runningStateSeen = false;
    // Count 1 is the first file, so the snapshot and the posted input fall while that file is
    // being read.
    Fakes->duringFile = [&](int count) {
      if (count != 1) return;
      runningStateSeen = Form->Button1->isVisible() && !Form->Button3->isVisible() &&
                         !Form->ListBox1->isEnabled() && !Form->Button2->isEnabled() &&
                         Form->ProgressBar2->isVisible();
      // Everything below arrives while the first file is being processed,
      // and is handled while the run waits for it.
      PostKey(Form.get(), Qt::Key_F3);
      PostKey(Form->ListBox1, Qt::Key_Delete, Qt::ControlModifier);
      // The window system hands a drop over in the event processing.
      QMetaObject::invokeMethod(
          Form.get(),
          [&] {
            QDragEnterEvent enter(QPoint(50, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(Form.get(), &enter);
            QDropEvent drop(QPointF(50, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(Form.get(), &drop);
          },
          Qt::QueuedConnection);
    };
    Form->Button3Click();
    QVERIFY(runningStateSeen);
    // F3 started no second run and Ctrl+Del cleared nothing; the dropped file
    // was processed by the same run, and the bar stayed full for it.
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"a", "b", "c", "/tmp/dropped.bmp"}));
    QCOMPARE(Form->ListBox1->count(), 4);
    QCOMPARE(Form->ProgressBar2->value(), 3);
    // The window is back in the idle state once the run is over.
    QVERIFY(Form->Button3->isVisible() && Form->Edit1->menuAction()->isEnabled());
  }

  void f3StartsTheSameRunWhenIdle() {
    ShowForm({"a", "b"});
    // Posted while idle, F3 goes through the event loop, and QTRY waits until the run has been
    // handled.
    PostKey(Form.get(), Qt::Key_F3);
    QTRY_COMPARE(Fakes->Optimized(), (QList<QByteArray>{"a", "b"}));
  }

  // The mark of each entry, by its kind.
  QList<KMark> Marks() const {
    QList<KMark> marks;
    for (int i = 0; i < Form->ListBox1->count(); ++i) {
      // An entry with no data in the mark role counts as None, so new entries and cleared ones
      // compare alike.
      const QVariant mark = Form->ListBox1->item(i)->data(kMarkRole);
      marks.append(mark.isValid() ? static_cast<KMark>(mark.toInt()) : KMark::None);
    }
    return marks;
  }

  void cancelStopsAFileStillBeingReadAtOnce() {
    ShowForm({"a", "b", "c"});
    // Files are counted from 1 and cumulatively across runs, so hold file 1 is "a". The queued
    // atHold clicks Cancel on the window's thread while the worker waits.
    Fakes->holdFile = 1;
    Fakes->holdStage = FakeServices::Stage::Reading;
    Fakes->atHold = [&] { Form->Button1->click(); };
    // Returns once the run is over, while the worker is still blocked on the semaphore.
    Form->Button3Click();
    // The run is over while the worker still holds the file: it is marked
    // cancelled, and it will never be written.
    QCOMPARE(BatchWorkersLeftBehind(), 1);
    QCOMPARE(Marks(), (QList<KMark>{KMark::Cancelled, KMark::None, KMark::None}));
    // The cancelled entry gets both a tooltip and an icon.
    QCOMPARE(Form->ListBox1->item(0)->toolTip(), QStringLiteral(u"キャンセル (ﾌｧｲﾙは元のまま)"));
    QVERIFY(!Form->ListBox1->item(0)->icon().isNull());
    // The cancelled file still advances the bar by one.
    QCOMPARE(Form->ProgressBar2->value(), 1);
    QVERIFY(Form->CancelFlag);
    QVERIFY(Form->Button3->isVisible() && Form->ProgressBar2->isHidden() && Form->ListBox1->isEnabled());
    // The summary counts the cancelled file apart from the files done: zero files, one cancelled.
    QCOMPARE(Form->windowTitle(),
             QStringLiteral(u"Quelvan - 0 ﾌｧｲﾙ: 最適化 0、そのまま 0、失敗 0、0 ﾊﾞｲﾄ削減、キャンセル 1"));
    // Once let go, the worker sees the stop request and returns without writing, so nothing is
    // recorded in written.
    Fakes->Release();
    QTRY_COMPARE(BatchWorkersLeftBehind(), 0);
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"a"}));
    QVERIFY(Fakes->Written().isEmpty());

    // The next run starts afresh, with the marks of the last one cleared.
    Fakes->atHold = nullptr;
    // Counts start at 1, so 0 holds no file.
    Fakes->holdFile = 0;
    // Count 2 is the second run's first file, since the first run started one file. The marks are
    // checked while it is being read, and all must already be cleared.
    Fakes->duringFile = [&](int count) {
      if (count == 2) QCOMPARE(Marks(), (QList<KMark>{KMark::None, KMark::None, KMark::None}));
    };
    Form->F31->trigger();
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"a", "a", "b", "c"}));
    // Each file gets the fake's default outcome, which marks it untouched.
    QCOMPARE(Marks(), (QList<KMark>{KMark::Untouched, KMark::Untouched, KMark::Untouched}));
  }

  void cancelLetsAFileBeingWrittenFinish() {
    ShowForm({"a", "b", "c"});
    Fakes->holdFile = 1;
    Fakes->holdStage = FakeServices::Stage::Writing;
    // Queued once "a" has begun writing. It clicks Cancel, checks the window is still in the
    // running state, and queues the release so the writing can finish.
    Fakes->atHold = [&] {
      Form->Button1->click();
      // The window keeps answering while the file is written.
      QVERIFY(Form->Button1->isVisible() && !Form->ListBox1->isEnabled());
      QMetaObject::invokeMethod(qApp, [&] { Fakes->Release(); }, Qt::QueuedConnection);
    };
    Form->Button3Click();
    // No worker is left behind; "a" is finished and marked, and "b" and "c" are never started.
    QCOMPARE(BatchWorkersLeftBehind(), 0);
    QCOMPARE(Fakes->Written(), (QList<QByteArray>{"a"}));
    QCOMPARE(Marks(), (QList<KMark>{KMark::Untouched, KMark::None, KMark::None}));
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"a"}));
  }

  void outOfMemoryInOneFileLeavesTheRunGoing() {
    ShowForm({"a", "b"});
    // File 1 is "a", whose job throws std::bad_alloc; the run marks it failed and goes on to "b".
    Fakes->throwAtFile = 1;
    Form->Button3Click();
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"a", "b"}));
    QVERIFY(Form->Button3->isVisible() && Form->ListBox1->isEnabled());
    QCOMPARE(Marks(), (QList<KMark>{KMark::Failed, KMark::Untouched}));
    QCOMPARE(Form->ListBox1->item(0)->toolTip(), QStringLiteral("a: out of memory"));
  }

  // Escape while the first of three files is being read or written: the
  // window goes and the program ends, at once when the file was still being
  // read (it is left behind, never written), after the writing otherwise.
  void escapeDuringRunEndsTheProgram_data() {
    QTest::addColumn<bool>("whileWriting");
    QTest::newRow("while reading") << false;
    QTest::newRow("while writing") << true;
  }
  void escapeDuringRunEndsTheProgram() {
    QFETCH(bool, whileWriting);
    ShowForm({"a", "b", "c"});
    Fakes->holdFile = 1;
    Fakes->holdStage = whileWriting ? FakeServices::Stage::Writing : FakeServices::Stage::Reading;
    // Escape goes to whatever has focus, or to the window. When writing, the release is queued
    // after it, so the key is handled first and the file then finishes.
    Fakes->atHold = [&] {
      QWidget* focused = QApplication::focusWidget();
      PostKey(focused != nullptr ? focused : Form.get(), Qt::Key_Escape);
      if (whileWriting) QMetaObject::invokeMethod(qApp, [&] { Fakes->Release(); }, Qt::QueuedConnection);
    };
    // exec returns only when something quits the application: the window going, or this ten-second
    // guard. If the guard fires, the test fails instead of hanging.
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::quit();
    });
    guard.start(10000);
    // Started from inside exec, so the run's own event handling takes place within this event
    // loop.
    QTimer::singleShot(0, Form.get(), [&] { Form->Button3->click(); });
    QCoreApplication::exec();
    QVERIFY(!timedOut);
    QVERIFY(!Form->isVisible());
    // Left while reading, the worker is still held after the program has ended; left while
    // writing, it has already finished.
    QCOMPARE(BatchWorkersLeftBehind(), whileWriting ? 0 : 1);
    QCOMPARE(Marks(), (QList<KMark>{whileWriting ? KMark::Untouched : KMark::Cancelled, KMark::None, KMark::None}));
    Fakes->Release();
    QTRY_COMPARE(BatchWorkersLeftBehind(), 0);
    QCOMPARE(Fakes->Optimized(), (QList<QByteArray>{"a"}));
    QCOMPARE(Fakes->Written(), whileWriting ? QList<QByteArray>{"a"} : QList<QByteArray>{});
  }

  // Each kind of outcome gets its own mark, and its tooltip is the line
  // quelvan-cli prints for the file, the refusing check included.
  void marksAndTooltipsSayWhatHappened() {
    // Builds an outcome from the given fields, with every other field left at its default.
    auto outcome = [](OptimizeResult result, int sourceDepth, int newDepth, int colors, std::uint64_t oldSize,
                      std::uint64_t newSize) {
      OptimizeOutcome o;
      o.result = result;
      o.sourceDepth = sourceDepth;
      o.newDepth = newDepth;
      o.colors = colors;
      o.oldSize = oldSize;
      o.newSize = newSize;
      return o;
    };
    // Outcomes set by path replace the fake's default untouched outcome for that path.
    Fakes->outcomes["/p/a.bmp"] = outcome(OptimizeResult::Rewritten, 24, 4, 3, 1000, 200);
    OptimizeOutcome untouched = outcome(OptimizeResult::Untouched, 8, 0, 200, 0, 0);
    untouched.untouchedReason = UntouchedReason::AlreadySmallest;
    Fakes->outcomes["/p/b.bmp"] = untouched;
    OptimizeOutcome refused = outcome(OptimizeResult::NotRead, 0, 0, 0, 0, 0);
    refused.loadFailure = LoadFailure::Damaged;
    refused.loadCheck = LoadCheck::PnmRowsBeyondFile;
    Fakes->outcomes["/p/c.pgm"] = refused;
    OptimizeOutcome unwritable = outcome(OptimizeResult::WriteFailed, 32, 24, 70000, 4000, 3000);
    // The tooltip must carry the system's message for this error number.
    unwritable.systemError = EACCES;
    Fakes->outcomes["/p/d.bmp"] = unwritable;
    Fakes->outcomes["/p/e.bmp"] = outcome(OptimizeResult::Changed, 24, 0, 0, 0, 0);
    const QList<QByteArray> paths = {"/p/a.bmp", "/p/b.bmp", "/p/c.pgm", "/p/d.bmp", "/p/e.bmp"};
    ShowForm(paths);
    // Before any run, no entry carries a mark.
    QCOMPARE(Marks(), (QList<KMark>{KMark::None, KMark::None, KMark::None, KMark::None, KMark::None}));
    Form->Button3Click();

    const QList<KMark> marks = {KMark::Rewritten, KMark::Untouched, KMark::Failed, KMark::Failed, KMark::Changed};
    QCOMPARE(Marks(), marks);
    // 1000 to 200 bytes saves 800, and 800 of 1000 is 80.0%.
    const QStringList tips = {
        "/p/a.bmp: 24-bit -> 4-bit, 3 colours, 1000 -> 200 bytes, saved 800 bytes (80.0%)",
        "/p/b.bmp: 8-bit, 200 colours, untouched: already at its smallest depth",
        "/p/c.pgm: damaged or truncated (a picture without columns claims more rows than the file has bytes)",
        "/p/d.bmp: cannot be written: Permission denied",
        "/p/e.bmp: changed while being optimised; left as it is"};
    const QAbstractItemModel* model = Form->ListBox1->model();
    QList<QImage> looks;
    for (int i = 0; i < paths.size(); ++i) {
      QCOMPARE(model->data(model->index(i, 0), Qt::ToolTipRole).toString(), tips[i]);
      const QIcon icon = model->data(model->index(i, 0), Qt::DecorationRole).value<QIcon>();
      QVERIFY(!icon.isNull());
      // Icons are compared through their 12-pixel rendering.
      looks.append(icon.pixmap(12, 12).toImage());
    }
    // A mark per kind, each kind its own: the two failures look alike, and
    // unlike all the others.
    QCOMPARE(looks[2], looks[3]);
    // The four distinct kinds are compared pairwise, with i less than j: six comparisons.
    for (int i : {0, 1, 2, 4})
      for (int j : {0, 1, 2, 4})
        if (i < j) QVERIFY2(looks[i] != looks[j], qPrintable(QStringLiteral("%1 and %2").arg(i).arg(j)));
    // Every mark kind has an icon, including one drawn for a bare theme.
    for (KMark mark : {KMark::Rewritten, KMark::Untouched, KMark::Failed, KMark::Changed, KMark::Cancelled})
      QVERIFY(!MarkIcon(mark).pixmap(16, 16).isNull());
    // An entry that has not been processed gets no icon at all.
    QVERIFY(MarkIcon(KMark::None).isNull());

    // Five files: a rewritten, b untouched, and c, d and e counted as failed, which is 3. The 800
    // bytes all come from a.
    QCOMPARE(Form->windowTitle(),
             QStringLiteral(u"Quelvan - 5 ﾌｧｲﾙ: 最適化 1、そのまま 1、失敗 3、800 ﾊﾞｲﾄ削減"));

    // Marks go with their entries; the title is the program's name again as
    // soon as the list changes; a new entry has no mark until processed.
    SelectRows({1, 3});
    QTest::keyClick(Form->ListBox1, Qt::Key_Delete);
    QCOMPARE(Form->windowTitle(), QStringLiteral("Quelvan"));
    QCOMPARE(Marks(), (QList<KMark>{KMark::Rewritten, KMark::Failed, KMark::Changed}));
    QCOMPARE(Form->ListBox1->item(1)->toolTip(), tips[2]);
    // A new entry has no mark, no tooltip and no icon until a run processes it.
    Form->AppendEntry("/p/f.bmp");
    QCOMPARE(Marks(), (QList<KMark>{KMark::Rewritten, KMark::Failed, KMark::Changed, KMark::None}));
    QVERIFY(Form->ListBox1->item(3)->toolTip().isEmpty());
    QVERIFY(Form->ListBox1->item(3)->icon().isNull());

    // A run's summary stays until an entry comes in, or the list is cleared.
    Form->Button3Click();
    QVERIFY(Form->windowTitle().startsWith(QStringLiteral(u"Quelvan - 4 ﾌｧｲﾙ: ")));
    Form->AppendEntry("/p/g.bmp");
    QCOMPARE(Form->windowTitle(), QStringLiteral("Quelvan"));
    Form->Button3Click();
    QVERIFY(Form->windowTitle().startsWith(QStringLiteral(u"Quelvan - 5 ﾌｧｲﾙ: ")));
    Form->N2->trigger();
    QCOMPARE(Form->windowTitle(), QStringLiteral("Quelvan"));
    QCOMPARE(Form->ListBox1->count(), 0);
  }

  // Computes the summary title directly, without running the window.
  void summaryCountsBytesGainedAndCancelledFiles() {
    KRunSummary summary;
    OptimizeOutcome grew;
    grew.result = OptimizeResult::Rewritten;
    grew.oldSize = 60;
    grew.newSize = 68;
    // 60 grows to 68, so the title reports 8 bytes gained instead of saved.
    summary.Add(grew);
    OptimizeOutcome cancelled;
    cancelled.result = OptimizeResult::Cancelled;
    // The cancelled outcome is counted apart: the file total stays at 1.
    summary.Add(cancelled);
    QCOMPARE(SummaryTitle(summary),
             QStringLiteral(u"Quelvan - 1 ﾌｧｲﾙ: 最適化 1、そのまま 0、失敗 0、8 ﾊﾞｲﾄ増加、キャンセル 1"));
  }
};

// Creates the application and runs every private slot of Form1Test as a test. The moc include that
// follows is needed because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(Form1Test)
#include "Form1Test.moc"
