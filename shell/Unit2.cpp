/*
 * Builds the About dialog at a fixed 298 x 213 size, with the button-face colour as background, a
 * bevelled panel that holds the program icon and five text labels, and an OK button that accepts
 * the dialog. ShowModal centres the box on its screen and runs it modally until OK, Enter or the
 * close box ends it.
 */
#include "shell/Unit2.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "shell/ProgramIcon.h"
#include "shell/WindowFont.h"

namespace {

// Labels size themselves to their text; only their places are fixed.
QLabel* CreateLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(left, top);
  // The label measures its text with the font it inherits, so it must be created after the
  // dialog's font is set.
  label->adjustSize();
  return label;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral(u"ﾊﾞｰｼﾞｮﾝ情報"));
  // A fixed dialog frame: a close box, but no sizing, minimise or maximise.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFont(WindowFont());
  QPalette buttonFace = palette();
  buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
  setPalette(buttonFace);
  // Minimum and maximum sizes become equal, so the box cannot be resized.
  setFixedSize(298, 213);

  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(8, 8, 281, 161);
  // A lowered outer bevel around a raised inner one.
  Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
  Panel1->setLineWidth(1);

  ProgramIcon = new QLabel(Panel1);
  ProgramIcon->setObjectName(QStringLiteral("ProgramIcon"));
  ProgramIcon->setGeometry(8, 8, 65, 57);
  // Stretches the icon image to the 65 x 57 label.
  ProgramIcon->setScaledContents(true);
  ProgramIcon->setPixmap(QPixmap::fromImage(ProgramIconImage()));

  ProductName = CreateLabel(Panel1, "ProductName", QStringLiteral("Quelvan"), 88, 16);
  Version = CreateLabel(Panel1, "Version", QStringLiteral("Version 1.05"), 88, 40);
  Copyright = CreateLabel(Panel1, "Copyright", QStringLiteral("Copyright (C) 2026 Quelvan developers"), 30, 81);
  Label1 = CreateLabel(Panel1, "Label1", QStringLiteral("Problems: the project's issue tracker"), 29, 103);
  Label2 = CreateLabel(Panel1, "Label2", QStringLiteral("Documentation: README.md"), 28, 118);

  OKButton = new QPushButton(QStringLiteral("OK"), this);
  OKButton->setObjectName(QStringLiteral("OKButton"));
  OKButton->setGeometry(111, 180, 75, 25);
  // As the default button it is also pressed by Enter, so exec returns QDialog::Accepted.
  OKButton->setDefault(true);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
}

int TAboutBox::ShowModal() {
  // Without a screen the box keeps its current place. On a 1920 x 1080 screen the centre is (959,
  // 539), so the box moves to (810, 433).
  if (QScreen* screen = this->screen()) {
    const QRect area = screen->geometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  return exec();
}
