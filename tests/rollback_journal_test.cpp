// An in-place rewrite that is killed at any moment is undone or completed by
// the next run on the file, which leaves exactly the new bytes and nothing
// beside the file; the rollback copy is only ever taken from a run of ours
// that is over, and only when it is ours to take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "optimize/Optimize.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"
#include "writers/replace/RollbackJournal.h"
#include "writers/replace/SafeReplace.h"

namespace {

template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Large enough to be written in many small writes once writes are cut
// short below.
Bytes Picture() { return ThreeColourBmp(40, 40); }

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

// The picture and a second hard link to it, so that it is rewritten in place.
struct Linked {
  TempDir dir;
  std::string path = dir.File("picture.bmp");
  std::string link = dir.File("link.bmp");
  explicit Linked(const Bytes& bytes) {
    WriteFile(path, bytes);
    EXPECT_EQ(::link(path.c_str(), link.c_str()), 0);
  }
  std::string Copy(CopyStage stage) const {
    return dir.File(RollbackCopyName("picture.bmp", StatOf(path).st_ino, stage));
  }
};

// Writes of at most 256 bytes, so that a kill can land between them.
const ReplaceCalls kSmallWrites = [] {
  ReplaceCalls calls = SystemReplaceCalls();
  calls.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) {
    return pwrite(fd, data, std::min<std::size_t>(size, 256), offset);
  };
  return calls;
}();

int killAt = 0;  // the step at which the child kills itself, counting from 1
int stepsSeen = 0;

void KillAtStep(ReplaceStep, const char*) {
  if (++stepsSeen == killAt) raise(SIGKILL);
}

// Runs OptimizeFile on `path` in a child killed at step `step` (0: never),
// and returns how the child ended and the last step it saw.
ChildResult RunKilledAt(const std::string& path, int step) {
  killAt = step;
  stepsSeen = 0;
  return RunInChild([&] {
    const ScopedReplaceCalls calls(kSmallWrites);
    const ReplaceHooks hooks{KillAtStep};
    const ScopedReplaceHooks hooked(hooks);
    const OptimizeOutcome outcome = OptimizeFile(path.c_str());
    return std::to_string(int(outcome.result)) + " " + std::to_string(stepsSeen);
  });
}

// After a kill, one more run leaves the new bytes in the one file, its links
// kept, and nothing else in the folder.
void ExpectWholeAfterOneMoreRun(const Linked& file, const Bytes& expected, const std::string& when) {
  const ino_t inode = StatOf(file.path).st_ino;
  const bool complete = std::filesystem::exists(file.Copy(CopyStage::Complete));
  const OptimizeOutcome outcome = OptimizeFile(file.path.c_str());
  EXPECT_EQ(outcome.recovery == RecoveryFound::Restored, complete) << when;
  EXPECT_EQ(ReadFile(file.path), expected) << when;
  EXPECT_EQ(StatOf(file.path).st_ino, inode) << when;
  EXPECT_EQ(StatOf(file.link).st_ino, inode) << when;
  EXPECT_EQ(file.dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"})) << when;
}

TEST(KilledInPlaceRewrite, IsWholeAfterOneMoreRunWhereverItWasKilled) {
  const Bytes old = Picture();
  Bytes rewritten;
  int steps = 0;
  {
    Linked reference(old);
    const ChildResult whole = RunKilledAt(reference.path, 0);
    ASSERT_TRUE(whole.Ok()) << DescribeEnd(whole);
    ASSERT_EQ(whole.output.substr(0, 2), std::to_string(int(OptimizeResult::Rewritten)) + " ");
    steps = std::stoi(whole.output.substr(2));
    rewritten = ReadFile(reference.path);
    ASSERT_NE(rewritten, old);
  }
  ASSERT_GT(steps, 20);  // reading, the copy, the overwrite and the removal
  int killedWithCopy = 0;
  for (int step = 1; step <= steps; ++step) {
    Linked file(old);
    const ChildResult killed = RunKilledAt(file.path, step);
    ASSERT_EQ(killed.signal, SIGKILL) << "step " << step << ": " << DescribeEnd(killed);
    killedWithCopy += std::filesystem::exists(file.Copy(CopyStage::Complete)) ? 1 : 0;
    ExpectWholeAfterOneMoreRun(file, rewritten, "killed at step " + std::to_string(step));
  }
  EXPECT_GT(killedWithCopy, 0);
}

// A run killed while it writes the old bytes back leaves the copy for the
// next, which writes them back again.
int restoringSteps = 0;

void CountRestoringSteps(ReplaceStep step, const char*) {
  if (step == ReplaceStep::Restoring || step == ReplaceStep::Restored) ++restoringSteps;
}

TEST(KilledInPlaceRewrite, IsWholeWhenTheRecoveryIsKilledToo) {
  const Bytes old = Picture();
  Linked reference(old);
  ASSERT_TRUE(RunKilledAt(reference.path, 0).Ok());
  const Bytes rewritten = ReadFile(reference.path);

  // The first step at which a kill leaves the file damaged beside its
  // complete copy: half-way through the overwrite.
  int overwriteStep = 0;
  for (int step = 1; overwriteStep == 0; ++step) {
    ASSERT_LT(step, 1000);
    Linked probe(old);
    (void)RunKilledAt(probe.path, step);
    const Bytes now = ReadFile(probe.path);
    if (std::filesystem::exists(probe.Copy(CopyStage::Complete)) && now != old && now != rewritten)
      overwriteStep = step;
  }
  // How many steps the recovery of that state takes before the rewrite.
  int recoverySteps = 0;
  {
    Linked probe(old);
    ASSERT_EQ(RunKilledAt(probe.path, overwriteStep).signal, SIGKILL);
    const ChildResult counted = RunInChild([&] {
      const ScopedReplaceCalls calls(kSmallWrites);
      const ReplaceHooks hooks{CountRestoringSteps};
      const ScopedReplaceHooks hooked(hooks);
      const OptimizeOutcome outcome = OptimizeFile(probe.path.c_str());
      return std::to_string(outcome.recovery == RecoveryFound::Restored ? restoringSteps : -1);
    });
    ASSERT_TRUE(counted.Ok()) << DescribeEnd(counted);
    recoverySteps = std::stoi(counted.output);
  }
  ASSERT_GT(recoverySteps, 5);

  for (int recoveryStep = 1; recoveryStep <= recoverySteps; ++recoveryStep) {
    Linked file(old);
    ASSERT_EQ(RunKilledAt(file.path, overwriteStep).signal, SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(file.Copy(CopyStage::Complete)));
    // The steps before the recovery's own: none, as it comes first.
    EXPECT_EQ(RunKilledAt(file.path, recoveryStep).signal, SIGKILL);
    EXPECT_TRUE(std::filesystem::exists(file.Copy(CopyStage::Complete))) << recoveryStep;
    ExpectWholeAfterOneMoreRun(file, rewritten, "recovery killed at step " + std::to_string(recoveryStep));
  }
}

// ---------------------------------------------------- what recovery finds

class Interrupted : public testing::Test {
 protected:
  // The state a run killed during the overwrite leaves: a damaged file and
  // a complete copy of its old bytes, with its times.
  void SetUp() override {
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file_.path.c_str(), times, 0), 0);
    copy_ = file_.Copy(CopyStage::Complete);
    WriteFile(copy_, old_);
    ASSERT_EQ(chmod(copy_.c_str(), 0600), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, copy_.c_str(), times, 0), 0);
    Bytes damaged = old_;
    damaged.resize(100);
    WriteFile(file_.path, damaged);
  }

  Bytes old_ = Picture();
  Linked file_{old_};
  std::string copy_;
};

TEST_F(Interrupted, ADryRunOrAnOutputElsewhereReportsItAndRestoresNothing) {
  const Bytes damaged = ReadFile(file_.path);
  std::filesystem::create_directory(file_.dir.File("out"));
  const std::string output = file_.dir.File("out/picture.bmp");
  for (const OptimizeOptions& options :
       {OptimizeOptions{.dryRun = true}, OptimizeOptions{.outputPath = output.c_str()}}) {
    const OptimizeOutcome outcome = OptimizeFile(file_.path.c_str(), options);
    EXPECT_EQ(outcome.result, OptimizeResult::Interrupted);
    EXPECT_EQ(outcome.keptCopy, copy_);
    EXPECT_EQ(ReadFile(file_.path), damaged);
    EXPECT_EQ(ReadFile(copy_), old_);
  }
  EXPECT_FALSE(std::filesystem::exists(output));
}

TEST_F(Interrupted, TheNextRunWritesBackTheOldBytesAndTimesThenGoesOn) {
  const ino_t inode = StatOf(file_.path).st_ino;
  const OptimizeOutcome restoredOnly = OptimizeFile(file_.path.c_str(), {.onlySmaller = false, .preserveTimes = true});
  EXPECT_EQ(restoredOnly.recovery, RecoveryFound::Restored);
  EXPECT_EQ(restoredOnly.result, OptimizeResult::Rewritten);
  EXPECT_EQ(restoredOnly.oldSize, old_.size());  // the old picture was what was optimised
  EXPECT_EQ(StatOf(file_.path).st_ino, inode);
  EXPECT_EQ(StatOf(file_.path).st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(file_.dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

// Recovery alone, without the rewrite after it, puts back exactly the old
// bytes and their times.
TEST_F(Interrupted, RecoveryPutsBackExactlyTheOldBytesAndTimes) {
  const RecoveryStatus status = RecoverInterruptedRewrite(AT_FDCWD, file_.link.c_str(), true);
  // Found through the other link too: the copy is named by the inode.
  EXPECT_EQ(status.result, RecoveryResult::None);
  const RecoveryStatus restored = RecoverInterruptedRewrite(AT_FDCWD, file_.path.c_str(), true);
  EXPECT_EQ(restored.result, RecoveryResult::Restored);
  EXPECT_EQ(ReadFile(file_.path), old_);
  EXPECT_EQ(ReadFile(file_.link), old_);
  EXPECT_EQ(StatOf(file_.path).st_mtim.tv_sec, 1000000000);
  EXPECT_FALSE(std::filesystem::exists(copy_));
}

struct ForeignCase {
  const char* name;
  std::function<void(const std::string& copy, const std::string& folder)> make;
};

class ForeignCopyTest : public Interrupted, public testing::WithParamInterface<ForeignCase> {};

// A file under the copy's name that is not a copy of ours is never written
// into the file: the file is treated as it is, and that file left alone.
TEST_P(ForeignCopyTest, IsNeverWrittenIntoTheFile) {
  GetParam().make(copy_, file_.dir.path());
  const Bytes planted = ReadFile(copy_);
  const Bytes damaged = ReadFile(file_.path);
  const OptimizeOutcome outcome = OptimizeFile(file_.path.c_str());
  EXPECT_EQ(outcome.recovery, RecoveryFound::None);
  EXPECT_EQ(outcome.result, OptimizeResult::NotRead);  // the damaged file, read as it is
  EXPECT_EQ(ReadFile(file_.path), damaged);
  EXPECT_EQ(ReadFile(copy_), planted);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, ForeignCopyTest,
    testing::Values(ForeignCase{"OfAnotherUser",
                                [](const std::string& copy, const std::string&) {
                                  if (geteuid() == 0) ASSERT_EQ(chown(copy.c_str(), 1234, 1234), 0);
                                  else GTEST_SKIP() << "needs the superuser to give the copy away";
                                }},
                    ForeignCase{"WithTwoLinks",
                                [](const std::string& copy, const std::string& folder) {
                                  ASSERT_EQ(link(copy.c_str(), (folder + "/elsewhere").c_str()), 0);
                                }},
                    ForeignCase{"ASymbolicLink",
                                [](const std::string& copy, const std::string& folder) {
                                  ASSERT_EQ(rename(copy.c_str(), (folder + "/target").c_str()), 0);
                                  ASSERT_EQ(symlink("target", copy.c_str()), 0);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// Met by a walk, the file is named in its open folder: the copy is found
// there all the same.
TEST_F(Interrupted, IsRestoredThroughAnOpenFolder) {
  const int folder = open(file_.dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const OptimizeOutcome dry = OptimizeFile("picture.bmp", {.dryRun = true, .folder = folder});
  EXPECT_EQ(dry.result, OptimizeResult::Interrupted);
  EXPECT_EQ(dry.keptCopy, RollbackCopyName("picture.bmp", StatOf(file_.path).st_ino, CopyStage::Complete));
  const OptimizeOutcome outcome = OptimizeFile("picture.bmp", {.folder = folder});
  close(folder);
  EXPECT_EQ(outcome.recovery, RecoveryFound::Restored);
  EXPECT_EQ(outcome.result, OptimizeResult::Rewritten);
  EXPECT_EQ(file_.dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

// A copy that another run holds locked belongs to a rewrite going on now.
TEST_F(Interrupted, ACopyAnotherRunHoldsLeavesTheFileAlone) {
  const int held = open(copy_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
  const Bytes damaged = ReadFile(file_.path);
  const OptimizeOutcome outcome = OptimizeFile(file_.path.c_str());
  EXPECT_EQ(outcome.result, OptimizeResult::Untouched);
  EXPECT_EQ(outcome.untouchedReason, UntouchedReason::InUse);
  EXPECT_EQ(ReadFile(file_.path), damaged);
  EXPECT_EQ(ReadFile(copy_), old_);
  close(held);
}

// A copy still being made when its run ended: the file was never touched,
// and the copy goes.
TEST(CopyBeingMade, IsRemovedAndTheFileTreatedAsUsual) {
  const Bytes old = Picture();
  Linked file(old);
  const std::string copying = file.Copy(CopyStage::Copying);
  WriteFile(copying, Bytes(old.begin(), old.begin() + 50));
  EXPECT_EQ(OptimizeFile(file.path.c_str(), {.dryRun = true}).result, OptimizeResult::Rewritten);
  EXPECT_TRUE(std::filesystem::exists(copying));  // a dry run removes nothing
  const OptimizeOutcome outcome = OptimizeFile(file.path.c_str());
  EXPECT_EQ(outcome.recovery, RecoveryFound::None);
  EXPECT_EQ(outcome.result, OptimizeResult::Rewritten);
  EXPECT_EQ(file.dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

// Another program cuts the file while its old bytes are copied: a change,
// not an input/output error, and nothing is left beside it.
std::string cutPath;

TEST(CopyOfOldBytes, OfAFileCutMeanwhileIsAChange) {
  const Bytes old = Picture();
  Linked file(old);
  cutPath = file.path;
  ReplaceCalls calls = SystemReplaceCalls();
  calls.pread = [](int fd, void* data, std::size_t size, off_t offset) {
    if (!cutPath.empty() && offset > 0) {
      EXPECT_EQ(truncate(cutPath.c_str(), offset), 0);
      cutPath.clear();
    }
    return pread(fd, data, std::min<std::size_t>(size, 1000), offset);
  };
  OptimizeOutcome outcome;
  {
    const ScopedReplaceCalls cutting(calls);
    outcome = OptimizeFile(file.path.c_str());
  }
  EXPECT_TRUE(cutPath.empty()) << "the file was never cut";
  EXPECT_EQ(outcome.result, OptimizeResult::Changed);
  EXPECT_EQ(file.dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

struct NameCase {
  const char* name;
  const char* fileName;
  bool copy;
};

class CopyNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(CopyNameTest, IsKnownAsACopyAndAsTemporary) {
  EXPECT_EQ(IsRollbackCopyName(GetParam().fileName), GetParam().copy);
  EXPECT_EQ(IsTemporaryName(GetParam().fileName), GetParam().copy);
}

INSTANTIATE_TEST_SUITE_P(Names, CopyNameTest,
                         testing::Values(NameCase{"Complete", ".picture.bmp.1234.old", true},
                                         NameCase{"BeingMade", ".picture.bmp.1234.copying", true},
                                         NameCase{"NoInode", ".picture.bmp..old", false},
                                         NameCase{"NotDigits", ".picture.bmp.12a4.old", false},
                                         NameCase{"NoName", "..1234.old", false},
                                         NameCase{"Visible", "picture.bmp.1234.old", false},
                                         NameCase{"OtherSuffix", ".picture.bmp.1234.older", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CopyName, FitsInOneComponentAndCarriesTheInode) {
  const std::string longest(255, 'n');
  const std::string name = RollbackCopyName(longest, 123456789, CopyStage::Copying);
  EXPECT_EQ(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(".123456789.copying"));
  EXPECT_TRUE(IsRollbackCopyName(name));
  EXPECT_EQ(RollbackCopyName("a.bmp", 7, CopyStage::Complete), ".a.bmp.7.old");
}

}  // namespace
