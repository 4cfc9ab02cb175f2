#include "shell/BatchRun.h"

#include <exception>

void RunBatch(const KBatchRun& run) {
  run.ClearCancel();
  run.EnterRunningState();
  run.Pump();
  for (int i = 0; i < run.EntryCount(); ++i) {
    try {
      run.ProcessFile(run.EntryText(i));
    } catch (const std::exception&) {
      // The file is replaced only once its new contents are complete, so a
      // failure part-way leaves it untouched; the program shows no message.
    }
    // Cancel clicks, close requests and dropped files are handled here, and
    // only here: a file is never interrupted.
    run.Pump();
    run.SetProgressPosition(run.ProgressPosition() + 1);
    if (run.CancelRequested()) break;
  }
  run.EnterIdleState();
}
