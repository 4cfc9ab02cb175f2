// The optimise run against fakes of the list, the per-file job, the pump,
// the progress bar, the cancel flag and the window states.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "shell/BatchRun.h"

namespace {

// Records every operation the run performs, in order. Pumps are numbered
// from 0 (the one before the first file); a case can cancel or append an
// entry at a given pump, and make the job throw for a given file.
struct FakeWindow {
  std::vector<std::string> entries;
  bool cancelFlag = false;
  int position = -1;
  int pumps = 0;
  int cancelAtPump = -1;
  int appendAtPump = -1;
  std::string appended;
  int throwAtFile = -1;
  std::vector<std::string> processed;
  std::vector<std::string> log;

  KBatchRun Bind() {
    KBatchRun run;
    run.EntryCount = [this] { return static_cast<int>(entries.size()); };
    run.EntryText = [this](int index) { return entries.at(static_cast<std::size_t>(index)); };
    run.ProcessFile = [this](const std::string& path) {
      log.push_back("process " + path);
      const bool fails = static_cast<int>(processed.size()) == throwAtFile;
      processed.push_back(path);
      if (fails) throw std::bad_alloc();
    };
    run.Pump = [this] {
      log.push_back("pump");
      if (pumps == cancelAtPump) cancelFlag = true;
      if (pumps == appendAtPump) entries.push_back(appended);
      ++pumps;
    };
    run.ProgressPosition = [this] { return position; };
    run.SetProgressPosition = [this](int value) {
      log.push_back("position " + std::to_string(value));
      position = value;
    };
    run.ClearCancel = [this] {
      log.push_back("clear cancel");
      cancelFlag = false;
    };
    run.CancelRequested = [this] { return cancelFlag; };
    run.EnterRunningState = [this] {
      log.push_back("running");
      position = 0;
    };
    run.EnterIdleState = [this] { log.push_back("idle"); };
    return run;
  }
};

TEST(BatchRun, StepsComeInOrderAndCancelIsTestedAfterProgress) {
  FakeWindow window;
  window.entries = {"a.bmp", "b.ppm"};
  RunBatch(window.Bind());
  const std::vector<std::string> expected = {
      "clear cancel", "running", "pump",         "process a.bmp", "pump", "position 1",
      "process b.ppm", "pump",   "position 2", "idle"};
  EXPECT_EQ(window.log, expected);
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
  EXPECT_EQ(window.processed, c.expectedProcessed);
  EXPECT_EQ(window.position, c.expectedPosition);
  ASSERT_FALSE(window.log.empty());
  EXPECT_EQ(window.log.back(), "idle");
}

const RunCase kRunCases[] = {
    {"AllInListOrder", {"c", "a", "b"}, false, -1, -1, -1, {"c", "a", "b"}, 3},
    {"CancelDuringFirstFile", {"a", "b", "c"}, false, 1, -1, -1, {"a"}, 1},
    {"CancelBeforeFirstFileStillDoesIt", {"a", "b"}, false, 0, -1, -1, {"a"}, 1},
    {"CancelDuringLastFile", {"a", "b"}, false, 2, -1, -1, {"a", "b"}, 2},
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

}  // namespace
