// The main window: the file list, the optimise run with its progress bar and
// cancel button, and the menus.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QSize>
#include <QUrl>
#include <functional>
#include <vector>

// The window's parts that live in files of their own, included here for
// everything that includes the window.
#include "optimize/Optimize.h"
#include "shell/FileUrl.h"
#include "shell/OpenPictureDialog.h"
#include "shell/OutcomeMark.h"

class QAction;
class QFileDialog;
class QListWidget;
class QMenu;
class QProgressBar;
class QPushButton;
class TAboutBox;

// What the window asks of the rest of the program. Project1 binds these to
// the optimiser, the path expansion, the desktop's opener and the picture
// reader; tests bind recording fakes.
struct KShellServices {
  // One file of a run, called on a worker thread (so it must not touch
  // the window); it stops between its stages when `stop` asks it to. Its
  // outcome marks the entry. May throw std::bad_alloc.
  std::function<OptimizeOutcome(const char* path, OptimizeStop* stop)> OptimizeFile;
  // Rewrites a command-line path in place (a buffer of at least 260 bytes
  // and at least its length + 1); leaves it as it was when it cannot.
  std::function<int(char* path)> ExpandLongPath;
  // Opens a listed file with the program the desktop associates with it.
  std::function<void(const QByteArray& path)> OpenFile;
  // The open dialog's preview of a highlighted file.
  KPreviewLoader LoadPreview;
};

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // Builds every control, then runs FormCreate with the command-line
  // arguments (those after the program name).
  TForm1(KShellServices services, const std::vector<QByteArray>& arguments, QWidget* parent = nullptr);
  ~TForm1() override;

  void SetAboutBox(TAboutBox* aboutBox) { AboutBox = aboutBox; }

  // The path bytes of an entry, exactly as they came in.
  QByteArray EntryPath(int index) const;
  void AppendEntry(const QByteArray& path);

  // The open dialog as N1Click shows it, not yet run; the caller owns it.
  QFileDialog* CreateOpenPictureDialog();

  // Handlers, named after their control and event.
  void FormCreate(const std::vector<QByteArray>& arguments);
  void FormKeyPress(int key);
  // Closing the window: a run under way stops at once when the file in hand
  // is still being read or counted, or once it is written, and closing
  // itself goes on, which ends the program.
  void FormClose();
  void WMDropFiles(const QList<QUrl>& urls);
  void N1Click();
  void Close1Click();
  void About1Click();
  void F31Click();
  void N2Click();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void ListBox1KeyDown(int key);
  void ListBox1DblClick();

  // Controls and menus under their designer names.
  QProgressBar* ProgressBar2 = nullptr;  // progress of a run, shown only during one
  QPushButton* Button3 = nullptr;        // Optimise: starts a run
  QPushButton* Button1 = nullptr;        // Cancel: in Optimise's place during a run
  QPushButton* Button2 = nullptr;        // Clear: empties the list
  QListWidget* ListBox1 = nullptr;       // the file list
  QMenu* File1 = nullptr;                // File menu
  QAction* N1 = nullptr;                 // File > Open (Ctrl+O)
  QAction* Close1 = nullptr;             // File > Close
  QMenu* Edit1 = nullptr;                // Edit menu
  QAction* F31 = nullptr;                // Edit > Optimise (F3)
  QAction* N2 = nullptr;                 // Edit > Clear (Ctrl+Del)
  QMenu* Help1 = nullptr;                // Help menu
  QAction* About1 = nullptr;             // Help > About

  bool CancelFlag = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void CreateMenus();
  void CreateControls();
  void EnterRunningState();
  void EnterIdleState();
  void KeepListAnchored();
  // Marks an entry with what became of its file, or takes its mark away.
  void MarkEntry(int index, const OptimizeOutcome& outcome);
  void ClearMarks();
  // The title goes back to the program's name whenever the list changes.
  void ListChanged();

  KShellServices Services;
  TAboutBox* AboutBox = nullptr;
  QWidget* Client = nullptr;
  KRunSummary Summary;  // of the run under way
};
