/*
 * Turns each file's outcome into what the window shows. MarkOf sorts the result into a mark kind;
 * MarkIcon looks that mark up in the desktop's icon theme by name, falling back to pixmaps
 * DrawMark paints at five sizes. MarkToolTip reuses the line DescribeFile builds for the file.
 * KRunSummary gathers outcomes for SummaryTitle. A Cancelled outcome is handled apart in each
 * place: it gets a fixed tooltip and its own count, and never reaches the RunTally.
 */
#include "shell/OutcomeMark.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <string>

namespace {

// The mark drawn in a square of `size` pixels, for a desktop whose icon
// theme lacks the icon: a green tick, a grey bar, a red cross, an amber
// warning triangle, a dark grey stop square.
QPixmap DrawMark(KMark mark, int size) {
  QPixmap pixmap(size, size);
  // A new pixmap's contents are undefined, so it is cleared first; the corners outside each circle
  // stay see-through.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QRectF box(0.5, 0.5, s - 1, s - 1);
  // The stroke scales with the mark: a seventh of the side, at least 1.5. For example, about 1.7
  // pixels at 12 and about 6.9 at 48.
  QPen glyph(Qt::white, std::max(1.5, s / 7), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (mark) {
    case KMark::Rewritten:
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0x2e, 0x9e, 0x3e));
      painter.drawEllipse(box);
      painter.setPen(glyph);
      painter.drawPolyline(QPolygonF({{s * 0.27, s * 0.52}, {s * 0.44, s * 0.70}, {s * 0.74, s * 0.33}}));
      break;
    case KMark::Untouched:
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0x8a, 0x8a, 0x8a));
      painter.drawEllipse(box);
      painter.setPen(glyph);
      painter.drawLine(QPointF(s * 0.28, s * 0.5), QPointF(s * 0.72, s * 0.5));
      break;
    case KMark::Failed:
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0xd0, 0x31, 0x2d));
      painter.drawEllipse(box);
      painter.setPen(glyph);
      painter.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
      painter.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
      break;
    // The warning fills the whole square as a triangle instead of a circle. Its glyph is switched
    // to black, since white would be hard to read on amber.
    case KMark::Changed: {
      QPainterPath triangle;
      triangle.moveTo(s * 0.5, 0.5);
      triangle.lineTo(s - 0.5, s - 0.5);
      triangle.lineTo(0.5, s - 0.5);
      triangle.closeSubpath();
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0xe5, 0xa5, 0x0a));
      painter.drawPath(triangle);
      glyph.setColor(Qt::black);
      painter.setPen(glyph);
      painter.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.62));
      painter.drawPoint(QPointF(s * 0.5, s * 0.80));
      break;
    }
    case KMark::Cancelled:
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(0x5e, 0x5e, 0x5e));
      painter.drawRoundedRect(box.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08), s * 0.15, s * 0.15);
      painter.setBrush(Qt::white);
      painter.drawRect(QRectF(s * 0.35, s * 0.35, s * 0.3, s * 0.3));
      break;
    // MarkIcon returns before drawing for None, so this only keeps the switch complete.
    case KMark::None:
      break;
  }
  return pixmap;
}

// Icon names looked up in the desktop's theme. None has no icon and gets an empty name.
const char* ThemeName(KMark mark) {
  switch (mark) {
    case KMark::Rewritten: return "emblem-default";
    case KMark::Untouched: return "dialog-information";
    case KMark::Failed: return "dialog-error";
    case KMark::Changed: return "dialog-warning";
    case KMark::Cancelled: return "process-stop";
    case KMark::None: break;
  }
  return "";
}

}  // namespace

// Each failure result falls through to Failed, as does any result this switch does not list.
KMark MarkOf(const OptimizeOutcome& outcome) {
  switch (outcome.result) {
    case OptimizeResult::Rewritten: return KMark::Rewritten;
    case OptimizeResult::Untouched: return KMark::Untouched;
    case OptimizeResult::Changed: return KMark::Changed;
    case OptimizeResult::Cancelled: return KMark::Cancelled;
    case OptimizeResult::NotRead:
    case OptimizeResult::WriteFailed:
    case OptimizeResult::Interrupted:
    case OptimizeResult::Damaged: break;
  }
  return KMark::Failed;
}

QIcon MarkIcon(KMark mark) {
  if (mark == KMark::None) return {};
  QIcon drawn;
  // Several sizes are added so that the icon can offer the size nearest to the one the list asks
  // for.
  for (const int size : {12, 16, 24, 32, 48}) drawn.addPixmap(DrawMark(mark, size));
  // The drawn icon is used only when the theme has no icon of that name.
  return QIcon::fromTheme(QString::fromLatin1(ThemeName(mark)), drawn);
}

QString MarkToolTip(const QByteArray& path, const OptimizeOutcome& outcome) {
  // A cancelled file gets this fixed line in place of the file line from DescribeFile.
  if (outcome.result == OptimizeResult::Cancelled) return QStringLiteral(u"キャンセル (ﾌｧｲﾙは元のまま)");
  FileReport report;
  report.outcome = outcome;
  const ReportLine line = DescribeFile(path.toStdString(), report, false, true);
  // The line holds the path's raw bytes, so it is decoded as a file name is, not as UTF-8.
  return QFile::decodeName(QByteArray::fromStdString(line.text));
}

void KRunSummary::Add(const OptimizeOutcome& outcome) {
  // Cancelled outcomes are counted here and kept out of the tally, so the tally's counts match the
  // command-line tool's.
  if (outcome.result == OptimizeResult::Cancelled) {
    ++cancelled;
    return;
  }
  FileReport report;
  report.outcome = outcome;
  tally.Add(report);
}

QString SummaryTitle(const KRunSummary& summary) {
  const RunTally& tally = summary.tally;
  QString title = QStringLiteral(u"Quelvan - %1 ﾌｧｲﾙ: 最適化 %2、そのまま %3、失敗 %4、")
                      .arg(tally.Files())
                      .arg(tally.rewritten)
                      .arg(tally.untouched)
                      .arg(tally.failed);
  // A negative total means the files grew in all. For example, -120 is shown as 120 bytes gained
  // rather than as a negative saving.
  if (tally.bytesSaved >= 0)
    title += QStringLiteral(u"%1 ﾊﾞｲﾄ削減").arg(tally.bytesSaved);
  else
    title += QStringLiteral(u"%1 ﾊﾞｲﾄ増加").arg(-tally.bytesSaved);
  // The cancel count is appended only when some file was cancelled.
  if (summary.cancelled > 0) title += QStringLiteral(u"、キャンセル %1").arg(summary.cancelled);
  return title;
}
