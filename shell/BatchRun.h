// The optimise command over the file list, kept apart from the window so
// that it runs the same against the real controls and against fakes.
//
// The run owns nothing: every operation it needs is handed in. It reads the
// entry count afresh before each file, so entries appended while it pumps
// (files dropped on the window) are processed by the same run. Each file is
// processed on a worker thread of its own while the calling thread goes on
// handling events, so the window keeps painting and answering; one file is
// processed at a time.
#pragma once

#include <functional>
#include <string>

#include "optimize/Optimize.h"

struct KBatchRun {
  // The current number of entries and the path bytes of one of them.
  std::function<int()> EntryCount;
  std::function<std::string(int index)> EntryText;
  // One file, called on the worker thread, so it must not touch the window.
  // It may throw std::bad_alloc. It checks `stop` between its stages, as
  // OptimizeFile does.
  std::function<OptimizeOutcome(const std::string& path, OptimizeStop& stop)> ProcessFile;
  // Called on the worker thread when its file is done, unless the run has
  // already left it behind: makes a WaitForEvents under way return.
  std::function<void()> Wake;
  // Handles every event already waiting, then returns without waiting.
  std::function<void()> Pump;
  // Handles the events waiting; when there are none, waits for the next
  // event or a Wake.
  std::function<void()> WaitForEvents;
  // What became of the entry at index (Cancelled when it was left behind).
  std::function<void(int index, const OptimizeOutcome& outcome)> FileDone;
  // The progress position; the maximum is set by EnterRunningState.
  std::function<int()> ProgressPosition;
  std::function<void(int position)> SetProgressPosition;
  std::function<void()> ClearCancel;
  std::function<bool()> CancelRequested;
  std::function<void()> EnterRunningState;
  std::function<void()> EnterIdleState;
};

// Processes every entry in order until the list ends or a cancel request
// stops it. A cancel request (the Cancel button, closing the window) takes
// effect at once for a file still being read or counted: the run leaves
// that file's worker behind, stopped before it writes anything, and the
// file is reported Cancelled. A file whose new contents are being written
// is finished first. Either way the run then pumps, advances the progress
// and stops. A file whose processing throws (out of memory) is left as it
// was and reported as not read for want of memory; the run goes on.
void RunBatch(const KBatchRun& run);

// Workers left behind by cancelled runs that are still reading or counting.
// They never write; a program that ends while some remain need not wait for
// them.
int BatchWorkersLeftBehind();
