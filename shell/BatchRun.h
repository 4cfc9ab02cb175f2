// The optimise command over the file list, kept apart from the window so
// that it runs the same against the real controls and against fakes.
//
// The run owns nothing: every operation it needs is handed in. It reads the
// entry count afresh before each file, so entries appended while it pumps
// (files dropped on the window) are processed by the same run.
#pragma once

#include <functional>
#include <string>

struct KBatchRun {
  // The current number of entries and the path bytes of one of them.
  std::function<int()> EntryCount;
  std::function<std::string(int index)> EntryText;
  // One file; returns when it is done. Its outcome is not looked at.
  std::function<void(const std::string& path)> ProcessFile;
  // Handles every event already waiting, then returns without waiting.
  std::function<void()> Pump;
  // The progress position; the maximum is set by EnterRunningState.
  std::function<int()> ProgressPosition;
  std::function<void(int position)> SetProgressPosition;
  std::function<void()> ClearCancel;
  std::function<bool()> CancelRequested;
  std::function<void()> EnterRunningState;
  std::function<void()> EnterIdleState;
};

// Processes every entry in order until the list ends or a cancel request is
// seen after a file. A file whose processing throws (out of memory) is left
// as it was and the run goes on with the next entry; nothing is reported.
void RunBatch(const KBatchRun& run);
