// A file that another program writes is never written over: one it has open
// for writing is left alone, and one it opens for writing while ours is
// being made gets that program's write on the file as it was; once an
// in-place overwrite has begun, the other program's write lands after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "optimize/Optimize.h"
#include "tests/support/TestFiles.h"
#include "writers/replace/SafeReplace.h"

namespace {

Bytes Picture() { return ThreeColourBmp(40, 40); }

// Leases need the file's owner or the lease capability, and a file system
// that grants them: probed on a file of the folder used.
bool LeasesWork(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool granted = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (granted) fcntl(fd, F_SETLEASE, F_UNLCK);
  close(fd);
  return granted;
}

class LeaseTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    WriteFile(path_, old_);
    if (GetParam()) {
      ASSERT_EQ(link(path_.c_str(), dir_.File("link.bmp").c_str()), 0);
    }
    if (!LeasesWork(path_)) GTEST_SKIP() << "no file leases here";
  }

  TempDir dir_;
  std::string path_ = dir_.File("picture.bmp");
  Bytes old_ = Picture();
};

TEST_P(LeaseTest, AFileOpenForWritingElsewhereIsLeftAlone) {
  const int writer = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const OptimizeOutcome outcome = OptimizeFile(path_.c_str());
  close(writer);
  EXPECT_EQ(outcome.result, OptimizeResult::Untouched);
  EXPECT_EQ(outcome.untouchedReason, UntouchedReason::InUse);
  EXPECT_EQ(ReadFile(path_), old_);
}

// The other program: opens the file for writing (waiting while a lease is
// held), pauses, and writes "THEIRS" at writerOffset.
pid_t writerPid = -1;
std::string writerPath;
off_t writerOffset = 0;
ReplaceStep writerStep = ReplaceStep::BeforeCommit;
useconds_t writerPause = 0;

void StartWriter(ReplaceStep step, const char*) {
  if (step != writerStep || writerPid >= 0) return;
  writerPid = fork();
  if (writerPid == 0) {
    const int fd = open(writerPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    usleep(writerPause);
    _exit(pwrite(fd, "THEIRS", 6, writerOffset) == 6 ? 0 : 2);
  }
  // Time for the writer to reach its open, and for the lease break to come.
  usleep(200000);
}

int WaitForWriter() {
  int status = 0;
  if (writerPid < 0 || waitpid(writerPid, &status, 0) != writerPid) return -1;
  writerPid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Before the new contents go in, the other program's opening abandons the
// rewrite, and its write lands in the file as it was.
TEST_P(LeaseTest, AWriterBeforeTheCommitGetsTheFileAsItWas) {
  writerPath = path_;
  writerOffset = 0;
  writerStep = ReplaceStep::BeforeCommit;
  // Without a lease the write would come after the commit, into the old file.
  writerPause = 400000;
  const ReplaceHooks hooks{StartWriter};
  OptimizeOutcome outcome;
  {
    const ScopedReplaceHooks hooked(hooks);
    outcome = OptimizeFile(path_.c_str());
  }
  ASSERT_EQ(WaitForWriter(), 0);
  EXPECT_EQ(outcome.result, OptimizeResult::Changed);
  Bytes expected = old_;
  std::copy_n("THEIRS", 6, expected.begin());
  EXPECT_EQ(ReadFile(path_), expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, LeaseTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "InPlace" : "Renamed"); });

// Once the overwrite has begun it is finished, and the other program's
// write, past the new end of the file, lands after it instead of being cut
// off with the old bytes.
TEST(InPlaceLease, AWriterDuringTheOverwriteWritesAfterIt) {
  TempDir dir;
  const std::string path = dir.File("picture.bmp");
  const Bytes old = Picture();
  WriteFile(path, old);
  ASSERT_EQ(link(path.c_str(), dir.File("link.bmp").c_str()), 0);
  if (!LeasesWork(path)) GTEST_SKIP() << "no file leases here";
  writerPath = path;
  writerOffset = off_t(old.size()) - 6;
  writerStep = ReplaceStep::Overwriting;
  // Without a lease the write would come at once, and be cut off with the
  // old bytes.
  writerPause = 0;
  const ReplaceHooks hooks{StartWriter};
  OptimizeOutcome outcome;
  {
    const ScopedReplaceHooks hooked(hooks);
    outcome = OptimizeFile(path.c_str());
  }
  ASSERT_EQ(WaitForWriter(), 0);
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  const Bytes now = ReadFile(path);
  ASSERT_EQ(now.size(), old.size());
  EXPECT_EQ(std::string(now.end() - 6, now.end()), "THEIRS");
  EXPECT_EQ(U16At(now, 28), 4);  // the new picture, with their bytes after it
}

}  // namespace
