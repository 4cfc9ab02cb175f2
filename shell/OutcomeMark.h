// What the window shows of a run: a mark at the start of each processed
// entry, its tooltip, and the run's summary in the title.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QString>

#include "optimize/OutcomeText.h"

// The kinds of mark; an entry not processed since it was added, or since
// the run began, has none.
enum class KMark {
  None,
  Rewritten,
  Untouched,
  Failed,     // could not be read or written
  Changed,    // another program changed it meanwhile
  Cancelled,  // a cancel or close stopped it before anything was written
};

// The item data role under which a list entry keeps its KMark (as an int).
constexpr int kMarkRole = Qt::UserRole + 1;

KMark MarkOf(const OptimizeOutcome& outcome);

// The icon of a mark: from the desktop's icon theme, or drawn when the
// theme has none. Null for KMark::None.
QIcon MarkIcon(KMark mark);

// The entry's tooltip: the very line quelvan-cli prints for the file (with
// the check that refused it), or, for a file a cancel stopped, a Japanese
// line saying it was left as it was.
QString MarkToolTip(const QByteArray& path, const OptimizeOutcome& outcome);

// Files cancelled before anything was written are kept apart from the
// tally, which counts as quelvan-cli counts.
struct KRunSummary {
  RunTally tally;
  int cancelled = 0;
  void Add(const OptimizeOutcome& outcome);
};

// The window's title after a run: "Quelvan - " and the counts in Japanese.
QString SummaryTitle(const KRunSummary& summary);
