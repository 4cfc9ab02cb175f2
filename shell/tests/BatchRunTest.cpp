// The optimise run against fakes of the list, the per-file job on its
// worker, the event handling, the progress bar, the cancel flag and the
// window states.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "shell/BatchRun.h"

namespace {

// A failing case prints as its name rather than as the bytes of its struct.
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

enum class Stage { Reading, Counting, Writing };
// What arrives at the window while a file is held: a click on Cancel, or a
// request to close the window; both set the cancel flag.
enum class Request { Cancel, Close };

// Records every operation the run performs, in order. Pumps are numbered
// from 0 (the one before the first file); a case can cancel or append an
// entry at a given pump, and make the job throw for a given file.
//
// The per-file job runs on the run's worker thread and goes through the
// stages of the optimiser: it checks the stop request after reading and
// after counting, and claims the writing before it writes. One file can be
// held at one stage: the worker then posts a cancel or close request to the
// window and waits there until released. Events posted to the window are
// handled by Pump and WaitForEvents on the run's thread.
struct FakeWindow {
  std::vector<std::string> entries;
  bool cancelFlag = false;
  int position = -1;
  int pumps = 0;
  int cancelAtPump = -1;
  int appendAtPump = -1;
  std::string appended;
  int throwAtFile = -1;
  int holdFile = -1;
  Stage holdStage = Stage::Reading;
  Request holdRequest = Request::Cancel;

  std::mutex mutex;  // guards everything below, which the worker touches too
  std::condition_variable changed;
  std::vector<std::string> processed;
  std::vector<std::string> log;
  std::deque<std::function<void()>> events;
  bool released = false;
  int wakes = 0;

  // A worker left behind must not outlive what it writes to.
  ~FakeWindow() {
    Release();
    WaitForWorkersLeftBehind();
  }

  static bool WaitForWorkersLeftBehind() {
    for (int i = 0; i < 1000 && BatchWorkersLeftBehind() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return BatchWorkersLeftBehind() == 0;
  }

  void Log(const std::string& line) {
    std::lock_guard lock(mutex);
    log.push_back(line);
  }

  void Post(std::function<void()> event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }

  void HandleEvents() {
    std::unique_lock lock(mutex);
    while (!events.empty()) {
      auto event = std::move(events.front());
      events.pop_front();
      lock.unlock();
      event();
      lock.lock();
    }
  }

  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  // On the worker thread.
  void Hold(int file, Stage stage) {
    if (file != holdFile || stage != holdStage) return;
    Post([this] {
      cancelFlag = true;
      Log(holdRequest == Request::Cancel ? "cancel" : "close");
      // A file being written is finished whatever comes in meanwhile.
      if (holdStage == Stage::Writing) Release();
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return released; });
  }

  OptimizeOutcome Process(const std::string& path, OptimizeStop& stop) {
    int file = 0;
    {
      std::lock_guard lock(mutex);
      log.push_back("process " + path);
      file = static_cast<int>(processed.size());
      processed.push_back(path);
    }
    if (file == throwAtFile) throw std::bad_alloc();
    OptimizeOutcome outcome;
    outcome.result = OptimizeResult::Cancelled;
    for (const Stage stage : {Stage::Reading, Stage::Counting}) {
      Hold(file, stage);
      if (stop.Requested()) {
        Log("stopped " + path);
        return outcome;
      }
    }
    if (!stop.BeginWriting()) {
      Log("stopped " + path);
      return outcome;
    }
    Hold(file, Stage::Writing);
    Log("wrote " + path);
    outcome.result = OptimizeResult::Rewritten;
    return outcome;
  }

  KBatchRun Bind() {
    KBatchRun run;
    run.EntryCount = [this] { return static_cast<int>(entries.size()); };
    run.EntryText = [this](int index) { return entries.at(static_cast<std::size_t>(index)); };
    run.ProcessFile = [this](const std::string& path, OptimizeStop& stop) { return Process(path, stop); };
    run.Wake = [this] {
      std::lock_guard lock(mutex);
      ++wakes;
      events.push_back([] {});
      changed.notify_all();
    };
    run.Pump = [this] {
      Log("pump");
      HandleEvents();
      if (pumps == cancelAtPump) cancelFlag = true;
      if (pumps == appendAtPump) entries.push_back(appended);
      ++pumps;
    };
    run.WaitForEvents = [this] {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !events.empty(); });
      }
      HandleEvents();
    };
    run.FileDone = [this](int index, const OptimizeOutcome& outcome) {
      const char* result = outcome.result == OptimizeResult::Rewritten   ? "rewritten"
                           : outcome.result == OptimizeResult::Cancelled ? "cancelled"
                           : outcome.result == OptimizeResult::NotRead &&
                                   outcome.loadFailure == LoadFailure::OutOfMemory
                               ? "out of memory"
                               : "other";
      Log("done " + std::to_string(index) + " " + result);
    };
    run.ProgressPosition = [this] { return position; };
    run.SetProgressPosition = [this](int value) {
      Log("position " + std::to_string(value));
      position = value;
    };
    run.ClearCancel = [this] {
      Log("clear cancel");
      cancelFlag = false;
    };
    run.CancelRequested = [this] { return cancelFlag; };
    run.EnterRunningState = [this] {
      Log("running");
      position = 0;
    };
    run.EnterIdleState = [this] { Log("idle"); };
    return run;
  }
};

TEST(BatchRun, StepsComeInOrderAndCancelIsTestedAfterProgress) {
  FakeWindow window;
  window.entries = {"a.bmp", "b.ppm"};
  RunBatch(window.Bind());
  const std::vector<std::string> expected = {
      "clear cancel", "running",  "pump",          "process a.bmp", "wrote a.bmp", "done 0 rewritten",
      "pump",         "position 1", "process b.ppm", "wrote b.ppm", "done 1 rewritten", "pump",
      "position 2",   "idle"};
  EXPECT_EQ(window.log, expected);
  EXPECT_EQ(window.wakes, 2);
}

TEST(BatchRun, EmptyListSwitchesToRunningAndStraightBack) {
  FakeWindow window;
  RunBatch(window.Bind());
  const std::vector<std::string> expected = {"clear cancel", "running", "pump", "idle"};
  EXPECT_EQ(window.log, expected);
}

struct RunCase {
  const char* name;
  std::vector<std::string> entries;
  bool staleCancel;  // the flag is still set from an earlier cancelled run
  int cancelAtPump;
  int appendAtPump;
  int throwAtFile;
  std::vector<std::string> expectedProcessed;
  int expectedPosition;
};

class BatchRunCases : public testing::TestWithParam<RunCase> {};

TEST_P(BatchRunCases, ProcessesTheExpectedFiles) {
  const RunCase& c = GetParam();
  FakeWindow window;
  window.entries = c.entries;
  window.cancelFlag = c.staleCancel;
  window.cancelAtPump = c.cancelAtPump;
  window.appendAtPump = c.appendAtPump;
  window.appended = "dropped.bmp";
  window.throwAtFile = c.throwAtFile;
  RunBatch(window.Bind());
  // A file a cancel stopped at once may still be on its way.
  ASSERT_TRUE(FakeWindow::WaitForWorkersLeftBehind());
  EXPECT_EQ(window.processed, c.expectedProcessed);
  EXPECT_EQ(window.position, c.expectedPosition);
  EXPECT_EQ(std::count(window.log.begin(), window.log.end(), "idle"), 1);
  if (c.throwAtFile >= 0) {
    const std::string done = "done " + std::to_string(c.throwAtFile) + " out of memory";
    EXPECT_NE(std::find(window.log.begin(), window.log.end(), done), window.log.end());
  }
}

const RunCase kRunCases[] = {
    {"AllInListOrder", {"c", "a", "b"}, false, -1, -1, -1, {"c", "a", "b"}, 3},
    {"CancelAfterFirstFile", {"a", "b", "c"}, false, 1, -1, -1, {"a"}, 1},
    {"CancelBeforeFirstFileStopsIt", {"a", "b"}, false, 0, -1, -1, {"a"}, 1},
    {"CancelAfterLastFile", {"a", "b"}, false, 2, -1, -1, {"a", "b"}, 2},
    {"StaleCancelIsCleared", {"a", "b"}, true, -1, -1, -1, {"a", "b"}, 2},
    {"DroppedDuringRunIsProcessed", {"a", "b"}, false, -1, 1, -1, {"a", "b", "dropped.bmp"}, 3},
    {"DroppedAfterLastFileIsProcessed", {"a"}, false, -1, 1, -1, {"a", "dropped.bmp"}, 2},
    {"SamePathTwiceTwice", {"a", "a"}, false, -1, -1, -1, {"a", "a"}, 2},
    {"OutOfMemoryGoesOn", {"a", "b", "c"}, false, -1, -1, 0, {"a", "b", "c"}, 3},
    {"OutOfMemoryOnLastFileEndsIdle", {"a", "b"}, false, -1, -1, 1, {"a", "b"}, 2},
};

INSTANTIATE_TEST_SUITE_P(Runs, BatchRunCases, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

TEST(BatchRun, SecondRunProcessesEveryEntryAgain) {
  FakeWindow window;
  window.entries = {"a", "b"};
  window.cancelAtPump = 1;
  RunBatch(window.Bind());
  window.cancelAtPump = -1;
  RunBatch(window.Bind());
  const std::vector<std::string> expected = {"a", "a", "b"};
  EXPECT_EQ(window.processed, expected);
  EXPECT_EQ(window.position, 2);
}

// A cancel or close request that comes while the second of three files is
// at a stage: before the writing the run stops at once, leaving the worker
// behind, stopped before it writes; during the writing the file is finished
// first. Either way the third file is never started.
struct HoldCase {
  const char* name;
  Stage stage;
  Request request;
};

class HeldWorker : public testing::TestWithParam<HoldCase> {};

TEST_P(HeldWorker, CancelAndCloseStopTheRunAtOnceUnlessWriting) {
  const HoldCase& c = GetParam();
  const std::string request = c.request == Request::Cancel ? "cancel" : "close";
  FakeWindow window;
  window.entries = {"a", "b", "c"};
  window.holdFile = 1;
  window.holdStage = c.stage;
  window.holdRequest = c.request;
  RunBatch(window.Bind());

  const std::vector<std::string> start = {"clear cancel", "running", "pump", "process a", "wrote a",
                                          "done 0 rewritten", "pump", "position 1", "process b", request};
  const std::vector<std::string> end = {"pump", "position 2", "idle"};
  std::vector<std::string> expected = start;
  if (c.stage == Stage::Writing) {
    expected.insert(expected.end(), {"wrote b", "done 1 rewritten"});
  } else {
    // The run is over while the worker is still held at its stage.
    expected.push_back("done 1 cancelled");
    EXPECT_EQ(BatchWorkersLeftBehind(), 1);
  }
  expected.insert(expected.end(), end.begin(), end.end());
  {
    std::lock_guard lock(window.mutex);
    EXPECT_EQ(window.log, expected);
  }

  window.Release();
  ASSERT_TRUE(FakeWindow::WaitForWorkersLeftBehind());
  if (c.stage != Stage::Writing) {
    // Let go, the worker stops without writing and wakes nobody.
    expected.push_back("stopped b");
    EXPECT_EQ(window.log, expected);
    EXPECT_EQ(window.wakes, 1);
  }
  EXPECT_EQ(window.processed, (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HeldWorker,
    testing::Values(HoldCase{"CancelWhileReading", Stage::Reading, Request::Cancel},
                    HoldCase{"CancelWhileCounting", Stage::Counting, Request::Cancel},
                    HoldCase{"CancelWhileWriting", Stage::Writing, Request::Cancel},
                    HoldCase{"CloseWhileReading", Stage::Reading, Request::Close},
                    HoldCase{"CloseWhileCounting", Stage::Counting, Request::Close},
                    HoldCase{"CloseWhileWriting", Stage::Writing, Request::Close}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

}  // namespace
