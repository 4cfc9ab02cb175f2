#include "shell/Unit1.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <algorithm>
#include <functional>
#include <string>

#include "shell/BatchRun.h"
#include "shell/ProgramIcon.h"
#include "shell/Unit2.h"
#include "shell/WindowFont.h"

namespace {

// Window geometry. The outer size 338 x 289 holds a 4-pixel sizing frame on
// each side, a 19-pixel title bar and a 19-pixel menu bar, which leaves a
// client area of 330 x 243 below the menu. The window system adds its own
// frame and title bar; the menu bar is part of the Qt window.
constexpr int kLeft = 101;
constexpr int kTop = 90;
constexpr int kClientWidth = 330;
constexpr int kClientHeight = 243;

// The list keeps these distances to the client area's edges.
constexpr int kListLeft = 8;
constexpr int kListTop = 32;
constexpr int kListRightGap = kClientWidth - (kListLeft + 313);
constexpr int kListBottomGap = kClientHeight - (kListTop + 201);

// Every list line is exactly one line of the font high, without the
// margins the style would add: 12 pixels at the design font, a little more
// where the fallback font needs room for its descenders.
class KLineHeightDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), std::max(12, option.fontMetrics.height())};
  }
};

// The menu's title in the menu bar; while it is disabled the menu cannot be
// opened and the shortcuts of its items are inert.
void SetMenuEnabled(QMenu* menu, bool enabled) { menu->menuAction()->setEnabled(enabled); }

QPushButton* CreateButton(QWidget* parent, const char* name, const QString& caption, int left) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setGeometry(left, 2, 75, 25);
  button->setAutoDefault(false);
  return button;
}

// Key preview: sees every key press on its way to a control of the window,
// before the control does. A key goes first to the focused control (or to
// the window when none has the focus) and may then travel up to its
// parents; it is previewed once, on its first stop.
class KKeyPreview : public QObject {
 public:
  KKeyPreview(QWidget* window, std::function<void(int)> preview)
      : QObject(window), Window(window), Preview(std::move(preview)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    QWidget* focused = QApplication::focusWidget();
    if (widget != nullptr && widget->window() == Window && widget == (focused ? focused : Window))
      Preview(static_cast<QKeyEvent*>(event)->key());
    return false;
  }

 private:
  QWidget* Window;
  std::function<void(int)> Preview;
};

}  // namespace

TForm1::TForm1(KShellServices services, const std::vector<QByteArray>& arguments, QWidget* parent)
    : QMainWindow(parent), Services(std::move(services)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Quelvan"));
  setWindowIcon(ProgramIcon());
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(WindowFont());
  QPalette buttonFace = palette();
  buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
  setPalette(buttonFace);

  CreateMenus();
  CreateControls();
  move(kLeft, kTop);
  resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());

  qApp->installEventFilter(new KKeyPreview(this, [this](int key) { FormKeyPress(key); }));
  FormCreate(arguments);
}

// The list empties itself as it goes, which must not reach a window that is
// already half gone.
TForm1::~TForm1() { ListBox1->model()->disconnect(this); }

void TForm1::CreateMenus() {
  File1 = menuBar()->addMenu(QStringLiteral(u"ﾌｧｲﾙ(&F)"));
  File1->setObjectName(QStringLiteral("File1"));
  N1 = File1->addAction(QStringLiteral(u"ﾌｧｲﾙを開く"), QKeySequence(Qt::CTRL | Qt::Key_O), this, &TForm1::N1Click);
  N1->setObjectName(QStringLiteral("N1"));
  Close1 = File1->addAction(QStringLiteral(u"閉じる (ESC)"), this, &TForm1::Close1Click);
  Close1->setObjectName(QStringLiteral("Close1"));

  Edit1 = menuBar()->addMenu(QStringLiteral(u"編集(&E)"));
  Edit1->setObjectName(QStringLiteral("Edit1"));
  F31 = Edit1->addAction(QStringLiteral(u"最適化"), QKeySequence(Qt::Key_F3), this, &TForm1::F31Click);
  F31->setObjectName(QStringLiteral("F31"));
  N2 = Edit1->addAction(QStringLiteral(u"ﾌｧｲﾙｸﾘｱ"), QKeySequence(Qt::CTRL | Qt::Key_Delete), this, &TForm1::N2Click);
  N2->setObjectName(QStringLiteral("N2"));

  Help1 = menuBar()->addMenu(QStringLiteral(u"ﾍﾙﾌﾟ(&H)"));
  Help1->setObjectName(QStringLiteral("Help1"));
  About1 = Help1->addAction(QStringLiteral(u"ﾊﾞｰｼﾞｮﾝ情報 (&A)"), this, &TForm1::About1Click);
  About1->setObjectName(QStringLiteral("About1"));
}

void TForm1::CreateControls() {
  Client = new QWidget(this);
  setCentralWidget(Client);
  Client->installEventFilter(this);

  // Created in tab order: the list, Optimise, Cancel, Clear.
  ListBox1 = new QListWidget(Client);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListBox1->setSortingEnabled(false);
  // Every entry is shown whole, a long one behind a horizontal scroll bar:
  // its file name is at its end, where eliding would hide it. Items are
  // not of uniform size, since that would make every line as wide as the
  // first and elide the longer ones.
  ListBox1->setTextElideMode(Qt::ElideNone);
  ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  ListBox1->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  ListBox1->setItemDelegate(new KLineHeightDelegate(ListBox1));
  ListBox1->installEventFilter(this);
  ListBox1->viewport()->installEventFilter(this);
  // A mark fits the line.
  ListBox1->setIconSize(QSize(12, 12));
  QAbstractItemModel* entries = ListBox1->model();
  connect(entries, &QAbstractItemModel::rowsInserted, this, &TForm1::ListChanged);
  connect(entries, &QAbstractItemModel::rowsRemoved, this, &TForm1::ListChanged);
  connect(entries, &QAbstractItemModel::modelReset, this, &TForm1::ListChanged);

  ProgressBar2 = new QProgressBar(Client);
  ProgressBar2->setObjectName(QStringLiteral("ProgressBar2"));
  ProgressBar2->setGeometry(8, 4, 145, 16);
  ProgressBar2->setRange(0, 100);
  ProgressBar2->setTextVisible(false);
  ProgressBar2->hide();

  Button3 = CreateButton(Client, "Button3", QStringLiteral(u"最適化  (F3) "), 159);
  Button1 = CreateButton(Client, "Button1", QStringLiteral(u"キャンセル"), 159);
  Button1->hide();
  Button1->setEnabled(false);
  Button2 = CreateButton(Client, "Button2", QStringLiteral(u"ﾌｧｲﾙｸﾘｱ"), 242);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

  setTabOrder(ListBox1, Button3);
  setTabOrder(Button3, Button1);
  setTabOrder(Button1, Button2);
  ListBox1->setFocus();
}

void TForm1::KeepListAnchored() {
  ListBox1->setGeometry(kListLeft, kListTop, Client->width() - kListLeft - kListRightGap,
                        Client->height() - kListTop - kListBottomGap);
}

QByteArray TForm1::EntryPath(int index) const { return ListBox1->item(index)->data(Qt::UserRole).toByteArray(); }

void TForm1::AppendEntry(const QByteArray& path) {
  auto* item = new QListWidgetItem(QFile::decodeName(path));
  item->setData(Qt::UserRole, path);
  ListBox1->addItem(item);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
      if (watched == ListBox1) ListBox1KeyDown(static_cast<QKeyEvent*>(event)->key());
      break;
    case QEvent::MouseButtonDblClick:
      if (watched == ListBox1->viewport()) ListBox1DblClick();
      break;
    case QEvent::Resize:
      if (watched == Client) KeepListAnchored();
      break;
    default:
      break;
  }
  return false;
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TForm1::FormClose() { CancelFlag = true; }

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  WMDropFiles(event->mimeData()->urls());
  event->acceptProposedAction();
}

void TForm1::FormCreate(const std::vector<QByteArray>& arguments) {
  setAcceptDrops(true);
  for (const QByteArray& argument : arguments) {
    // The path expansion works in place and may use up to 260 bytes, so the
    // buffer is at least that large, and larger for longer arguments, which
    // are taken whole.
    std::vector<char> buffer(std::max<std::size_t>(static_cast<std::size_t>(argument.size()) + 1, 260), '\0');
    std::copy(argument.begin(), argument.end(), buffer.begin());
    Services.ExpandLongPath(buffer.data());
    AppendEntry(QByteArray(buffer.data()));
  }
}

void TForm1::FormKeyPress(int key) {
  if (key == Qt::Key_Escape) close();
}

void TForm1::WMDropFiles(const QList<QUrl>& urls) {
  // Names are taken whole and in the order given; anything that is not a
  // local file has no path to list.
  for (const QUrl& url : urls)
    if (url.isLocalFile()) AppendEntry(BytesFromFileUrl(url));
}

QFileDialog* TForm1::CreateOpenPictureDialog() { return ::CreateOpenPictureDialog(this, Services.LoadPreview); }

void TForm1::N1Click() {
  std::unique_ptr<QFileDialog> dialog(CreateOpenPictureDialog());
  if (dialog->exec() != QDialog::Accepted) return;
  for (const QString& file : dialog->selectedFiles()) AppendEntry(QFile::encodeName(file));
}

void TForm1::Close1Click() { close(); }

void TForm1::About1Click() {
  if (AboutBox != nullptr) AboutBox->ShowModal();
}

void TForm1::F31Click() { Button3Click(); }

void TForm1::N2Click() { ListBox1->clear(); }

void TForm1::Button1Click() { CancelFlag = true; }

void TForm1::Button2Click() { ListBox1->clear(); }

void TForm1::Button3Click() {
  KBatchRun run;
  run.EntryCount = [this] { return ListBox1->count(); };
  run.EntryText = [this](int index) { return EntryPath(index).toStdString(); };
  run.ProcessFile = [optimize = Services.OptimizeFile](const std::string& path, OptimizeStop& stop) {
    return optimize(path.c_str(), &stop);
  };
  // An empty call queued for the window's thread ends its wait.
  run.Wake = [] { QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection); };
  run.Pump = [] { QCoreApplication::processEvents(); };
  run.WaitForEvents = [] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); };
  run.FileDone = [this](int index, const OptimizeOutcome& outcome) {
    MarkEntry(index, outcome);
    Summary.Add(outcome);
  };
  run.ProgressPosition = [this] { return ProgressBar2->value(); };
  // A position beyond the maximum (entries dropped during the run) is
  // ignored by the bar, which then stays full.
  run.SetProgressPosition = [this](int position) { ProgressBar2->setValue(position); };
  run.ClearCancel = [this] { CancelFlag = false; };
  run.CancelRequested = [this] { return CancelFlag; };
  run.EnterRunningState = [this] { EnterRunningState(); };
  run.EnterIdleState = [this] { EnterIdleState(); };
  // Marks and title tell of the latest run only.
  ClearMarks();
  setWindowTitle(QStringLiteral("Quelvan"));
  Summary = KRunSummary();
  RunBatch(run);
  setWindowTitle(SummaryTitle(Summary));
  // Disabling the list during the run moved the focus away from it; the
  // list's keys (Delete, Enter) work again at once.
  ListBox1->setFocus();
}

void TForm1::MarkEntry(int index, const OptimizeOutcome& outcome) {
  QListWidgetItem* item = ListBox1->item(index);
  if (item == nullptr) return;
  const KMark mark = MarkOf(outcome);
  item->setData(kMarkRole, static_cast<int>(mark));
  item->setIcon(MarkIcon(mark));
  item->setToolTip(MarkToolTip(EntryPath(index), outcome));
}

void TForm1::ClearMarks() {
  for (int i = 0; i < ListBox1->count(); ++i) {
    QListWidgetItem* item = ListBox1->item(i);
    item->setData(kMarkRole, QVariant());
    item->setIcon(QIcon());
    item->setToolTip(QString());
  }
}

void TForm1::ListChanged() { setWindowTitle(QStringLiteral("Quelvan")); }

void TForm1::ListBox1KeyDown(int key) {
  if (key == Qt::Key_Delete) {
    for (int i = 0; i < ListBox1->count();) {
      if (ListBox1->item(i)->isSelected())
        delete ListBox1->takeItem(i);
      else
        ++i;
    }
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) ListBox1DblClick();
}

void TForm1::ListBox1DblClick() {
  for (int i = 0; i < ListBox1->count(); ++i)
    if (ListBox1->item(i)->isSelected()) Services.OpenFile(EntryPath(i));
}

void TForm1::EnterRunningState() {
  SetMenuEnabled(File1, false);
  SetMenuEnabled(Edit1, false);
  SetMenuEnabled(Help1, false);
  ListBox1->setEnabled(false);
  Button2->setEnabled(false);
  ProgressBar2->show();
  ProgressBar2->setMaximum(ListBox1->count());
  ProgressBar2->setValue(0);
  Button1->show();
  Button1->setEnabled(true);
  Button3->hide();
  Button3->setEnabled(false);
}

void TForm1::EnterIdleState() {
  ProgressBar2->hide();
  Button3->show();
  Button3->setEnabled(true);
  Button1->hide();
  Button1->setEnabled(false);
  SetMenuEnabled(File1, true);
  SetMenuEnabled(Edit1, true);
  SetMenuEnabled(Help1, true);
  ListBox1->setEnabled(true);
  Button2->setEnabled(true);
}
