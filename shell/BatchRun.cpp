#include "shell/BatchRun.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

std::atomic<int> leftBehind{0};

// One file's worker and the run share this; a worker left behind keeps it
// alive until it ends.
struct KFileJob {
  OptimizeStop stop;
  std::mutex mutex;
  bool done = false;        // the outcome is in
  bool leftBehind = false;  // the run no longer waits for it
  OptimizeOutcome outcome;
};

using KProcessFile = std::function<OptimizeOutcome(const std::string& path, OptimizeStop& stop)>;

OptimizeOutcome Process(const KProcessFile& process, const std::string& path, OptimizeStop& stop) {
  // The file is replaced only once its new contents are complete, so a
  // failure part-way leaves it untouched; it counts as not read.
  OptimizeOutcome failed;
  try {
    return process(path, stop);
  } catch (const std::bad_alloc&) {
    failed.loadFailure = LoadFailure::OutOfMemory;
  } catch (const std::exception&) {
  }
  return failed;
}

OptimizeOutcome Cancelled() {
  OptimizeOutcome outcome;
  outcome.result = OptimizeResult::Cancelled;
  return outcome;
}

// Runs one file on a worker thread and handles events until it is done, or
// until a cancel request stops it before it writes.
OptimizeOutcome ProcessOnWorker(const KBatchRun& run, const std::string& path) {
  auto job = std::make_shared<KFileJob>();
  std::thread worker;
  try {
    worker = std::thread([job, process = run.ProcessFile, wake = run.Wake, path] {
      const OptimizeOutcome outcome = Process(process, path, job->stop);
      std::lock_guard lock(job->mutex);
      job->outcome = outcome;
      job->done = true;
      if (job->leftBehind)
        --leftBehind;
      else
        wake();
    });
  } catch (const std::system_error&) {
    // No thread to be had: the file is processed here, as a whole.
    return Process(run.ProcessFile, path, job->stop);
  }
  bool stopping = false;
  for (;;) {
    {
      std::lock_guard lock(job->mutex);
      if (job->done) break;
      if (stopping) {
        // Nothing has been written and nothing will be: the worker stops at
        // its next stage and its outcome is of no further use.
        job->leftBehind = true;
        ++leftBehind;
        worker.detach();
        return Cancelled();
      }
    }
    if (run.CancelRequested() && job->stop.Request()) {
      stopping = true;
      continue;
    }
    run.WaitForEvents();
  }
  worker.join();
  return job->outcome;
}

}  // namespace

void RunBatch(const KBatchRun& run) {
  run.ClearCancel();
  run.EnterRunningState();
  run.Pump();
  for (int i = 0; i < run.EntryCount(); ++i) {
    run.FileDone(i, ProcessOnWorker(run, run.EntryText(i)));
    // Cancel clicks, close requests and dropped files that came in as the
    // file ended are handled here.
    run.Pump();
    run.SetProgressPosition(run.ProgressPosition() + 1);
    if (run.CancelRequested()) break;
  }
  run.EnterIdleState();
}

int BatchWorkersLeftBehind() { return leftBehind.load(); }
