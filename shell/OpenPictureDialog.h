// The open dialog of the file list: Qt's own file dialog with the filter
// string's two filters, matched without letter case, and a picture preview.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>

class QFileDialog;
class QWidget;

// The open dialog's filter string: descriptions and patterns alternate,
// separated by vertical bars; patterns within one filter by semicolons.
extern const char* const kOpenPictureFilter;

struct KFileFilter {
  QString description;
  QStringList patterns;
};
QList<KFileFilter> ParseFilterString(const QString& filter);

// The picture at path reduced to fit box, or a null image when it cannot
// be read.
using KPreviewLoader = std::function<QImage(const QByteArray& path, QSize box)>;

// The dialog, not yet run, owned by the caller; loadPreview fills the
// preview whenever another file is highlighted.
QFileDialog* CreateOpenPictureDialog(QWidget* parent, KPreviewLoader loadPreview);
