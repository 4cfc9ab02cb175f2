#include "shell/OpenPictureDialog.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>

const char* const kOpenPictureFilter =
    "ﾋﾞｯﾄﾏｯﾌﾟ (*.bmp;*.dib)|*.bmp;*.dib|"
    "PNM・PAM (*.pnm;*.ppm;*.pgm;*.pam)|*.pnm;*.ppm;*.pgm;*.pam|"
    "すべてのﾌｧｲﾙ  (*)|*";

namespace {

constexpr int kPreviewSide = 160;

}  // namespace

QList<KFileFilter> ParseFilterString(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QList<KFileFilter> filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
    filters.append({parts[i], parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)});
  return filters;
}

QFileDialog* CreateOpenPictureDialog(QWidget* parent, KPreviewLoader loadPreview) {
  auto* dialog = new QFileDialog(parent);
  dialog->setObjectName(QStringLiteral("OpenPictureDialog1"));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFiles);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setFilter(dialog->filter() & ~QDir::CaseSensitive);

  const QList<KFileFilter> filters = ParseFilterString(QString::fromUtf8(kOpenPictureFilter));
  QStringList descriptions;
  for (const KFileFilter& filter : filters) descriptions.append(filter.description);
  dialog->setNameFilters(descriptions);
  // The dialog collapses runs of blanks in the descriptions; the list of
  // file types shows them as written. Qt gives that list no public access:
  // it is found by the object name Qt's own dialog gives it, checked with
  // Qt 6.4.2; the dialog's tests fail should a later Qt rename it.
  if (auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
    for (int i = 0; i < types->count() && i < descriptions.size(); ++i) types->setItemText(i, descriptions[i]);

  // The dialog would read the patterns from the parentheses of a
  // description and split them at blanks only; the model is given the
  // filter's own patterns instead, once the dialog has applied its own.
  auto* model = dialog->findChild<QFileSystemModel*>();
  auto applyPatterns = [model, filters](const QString& description) {
    for (const KFileFilter& filter : filters)
      if (filter.description.simplified() == description.simplified() && model != nullptr)
        model->setNameFilters(filter.patterns);
  };
  QObject::connect(dialog, &QFileDialog::filterSelected, dialog,
                   [dialog, applyPatterns](const QString& description) {
                     QMetaObject::invokeMethod(dialog, [applyPatterns, description] { applyPatterns(description); },
                                               Qt::QueuedConnection);
                   });
  dialog->selectNameFilter(descriptions.first());
  applyPatterns(descriptions.first());

  auto* preview = new QLabel(dialog);
  preview->setObjectName(QStringLiteral("Preview"));
  preview->setFixedSize(kPreviewSide, kPreviewSide);
  preview->setAlignment(Qt::AlignCenter);
  preview->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) grid->addWidget(preview, 1, grid->columnCount(), 1, 1);
  QObject::connect(dialog, &QFileDialog::currentChanged, preview,
                   [loadPreview = std::move(loadPreview), preview](const QString& path) {
                     const QImage picture = loadPreview(QFile::encodeName(path), preview->contentsRect().size());
                     if (picture.isNull())
                       preview->clear();
                     else
                       preview->setPixmap(QPixmap::fromImage(picture));
                   });
  return dialog;
}
