// Processing the file list, one file or several at once, with the results
// handed back in list order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cli/FileList.h"
#include "optimize/Optimize.h"
#include "optimize/OutcomeText.h"

using OptimizeFunction = std::function<OptimizeOutcome(const char* path)>;

// Runs optimize on the entry unless the entry is refused. Running out of
// memory fails this file alone: the outcome is NotRead with OutOfMemory.
FileReport ProcessFile(const FileEntry& entry, const OptimizeFunction& optimize);

using FileTask = std::function<FileReport(const FileEntry& entry)>;

struct RunCallbacks {
  // Each file's report, in list order, as soon as it and all before it are done.
  std::function<void(std::size_t index, const FileReport& report)> reported;
  // Once at the outset, then after starts and finishes (several may be told
  // at once): files finished, total, and the file most recently started.
  std::function<void(std::size_t done, std::size_t total, const std::string& current)> progressed;
  // Asked after each batch of reports; false ends the run: no further file
  // is started, and the files in hand are finished but not reported.
  std::function<bool()> keepGoing;
};

// Calls task once for each entry, on up to jobs threads at once, taking the
// entries in list order. An entry that is the same file as one still being
// processed waits until that one is finished, so a file named twice is
// processed twice, one after the other, just as with one job. The callbacks
// run on the calling thread, which returns when every file is reported. The
// task must not throw.
void RunFiles(const std::vector<FileEntry>& files, int jobs, const FileTask& task,
              const RunCallbacks& callbacks);
