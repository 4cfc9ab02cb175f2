// A file named relative to an open folder is read, checked and replaced
// through that folder, and a symbolic link under its name, or under the
// output's name, is never followed: the file it points to stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "optimize/Optimize.h"
#include "tests/support/TestFiles.h"
#include "writers/replace/SafeReplace.h"

namespace {

template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

Bytes Picture() { return ThreeColourBmp(6, 3); }

class OpenFolder {
 public:
  // The descriptor is opened read-only with O_DIRECTORY, so a path that is not a folder leaves fd_
  // at -1; nothing checks this, and a bad descriptor surfaces later as a failed OptimizeFile.
  explicit OpenFolder(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~OpenFolder() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is deleted so each descriptor is closed exactly once, by the one object that opened
  // it.
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// in/ holds the file processed, out/ the outputs; outside/ must never change.
class FolderRelativeTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"in", "out", "outside"}) std::filesystem::create_directory(dir_.File(folder));
    WriteFile(dir_.File("outside/real.bmp"), picture_);
  }

  // Outputs and stray entries must stay inside in/ and out/: the temp folder holds only the three
  // folders, and outside/ holds only the untouched real.bmp.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFile(dir_.File("outside/real.bmp")), picture_);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"in", "out", "outside"}));
    EXPECT_EQ(TempDirEntries("outside"), std::vector<std::string>{"real.bmp"});
  }

  // Entries are sorted so the comparison does not depend on directory iteration order.
  std::vector<std::string> TempDirEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(dir_.File(folder)))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  Bytes picture_ = Picture();
};

TEST_F(FolderRelativeTest, RewritesANameInTheFolderAndWritesAnOutputThere) {
  WriteFile(dir_.File("in/p.bmp"), picture_);
  WriteFile(dir_.File("in/q.bmp"), picture_);
  const OpenFolder in(dir_.File("in")), out(dir_.File("out"));
  // The name is resolved against the in/ descriptor, not the process working directory.
  EXPECT_EQ(OptimizeFile("p.bmp", {.folder = in.fd()}).result, OptimizeResult::Rewritten);
  // Offset 28 of a BMP header is the bits-per-pixel field, so 4 shows the picture was rewritten at
  // four bits per pixel.
  EXPECT_EQ(U16At(ReadFile(dir_.File("in/p.bmp")), 28), 4);

  const OptimizeOutcome output =
      OptimizeFile("q.bmp", {.outputPath = "q.bmp", .folder = in.fd(), .outputFolder = out.fd()});
  EXPECT_EQ(output.result, OptimizeResult::Rewritten);
  EXPECT_EQ(ReadFile(dir_.File("in/q.bmp")), picture_);
  EXPECT_EQ(ReadFile(dir_.File("out/q.bmp")).size(), output.newSize);
  ExpectOutsideUntouched();
}

// The same link given as a path of the caller's is followed, as a name on
// the command line is.
TEST_F(FolderRelativeTest, ALinkIsFollowedOnlyWhenGivenAsAPath) {
  // The link lies inside in/ but points at outside/real.bmp.
  ASSERT_EQ(symlink("../outside/real.bmp", dir_.File("in/link.bmp").c_str()), 0);
  const OpenFolder in(dir_.File("in"));
  const OptimizeOutcome relative = OptimizeFile("link.bmp", {.folder = in.fd()});
  // Opened relative to the folder, the link is not followed, so the load fails as not a regular
  // file.
  EXPECT_EQ(relative.result, OptimizeResult::NotRead);
  EXPECT_EQ(relative.loadFailure, LoadFailure::NotRegularFile);
  // This check must run before the path-based call below, which deliberately rewrites real.bmp.
  ExpectOutsideUntouched();

  EXPECT_EQ(OptimizeFile(dir_.File("in/link.bmp").c_str()).result, OptimizeResult::Rewritten);
  EXPECT_EQ(U16At(ReadFile(dir_.File("outside/real.bmp")), 28), 4);
}

struct OutputLinkCase {
  const char* name;
  bool dryRun;
  bool overwrite;
  bool dangling;  // the link points at a name that does not exist yet
};

class OutputLinkTest : public FolderRelativeTest, public testing::WithParamInterface<OutputLinkCase> {};

TEST_P(OutputLinkTest, IsRefusedAndNothingIsWrittenThroughIt) {
  const OutputLinkCase& c = GetParam();
  WriteFile(dir_.File("in/p.bmp"), picture_);
  // A dangling target checks that no new file is created through the link either.
  const std::string target = c.dangling ? "../outside/new.bmp" : "../outside/real.bmp";
  ASSERT_EQ(symlink(target.c_str(), dir_.File("out/p.bmp").c_str()), 0);
  const OpenFolder in(dir_.File("in")), out(dir_.File("out"));
  const OptimizeOutcome outcome = OptimizeFile("p.bmp", {.dryRun = c.dryRun,
                                                         .outputPath = "p.bmp",
                                                         .overwriteOutput = c.overwrite,
                                                         .folder = in.fd(),
                                                         .outputFolder = out.fd()});
  EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed);
  // ELOOP is the error POSIX open gives when O_NOFOLLOW meets a symlink as the last component, so
  // the write is refused at the link itself.
  EXPECT_EQ(outcome.systemError, ELOOP);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("out/p.bmp")));
  EXPECT_EQ(std::filesystem::read_symlink(dir_.File("out/p.bmp")), target);
  EXPECT_EQ(ReadFile(dir_.File("in/p.bmp")), picture_);
  ExpectOutsideUntouched();
}

// The dry-run cases are refused too, so even a dry run does not open the output through a link.
INSTANTIATE_TEST_SUITE_P(Links, OutputLinkTest,
                         testing::Values(OutputLinkCase{"Kept", false, false, false},
                                         OutputLinkCase{"Overwritten", false, true, false},
                                         OutputLinkCase{"Dangling", false, true, true},
                                         OutputLinkCase{"DryRun", true, false, false},
                                         OutputLinkCase{"DryRunOverwritten", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name swapped for a link after the file was read is noticed as a change
// at the commit, and the link's target is not written, either way.
std::function<void()> swapName;

// Parameter true gives the file a second hard link first; the suite labels that case InPlace and
// the single-name case Renamed.
class SwappedNameTest : public FolderRelativeTest, public testing::WithParamInterface<bool> {};

TEST_P(SwappedNameTest, IsAChangeAndTheLinkIsNotFollowed) {
  const bool hardLinked = GetParam();
  const std::string path = dir_.File("in/p.bmp");
  WriteFile(path, picture_);
  if (hardLinked) {
    ASSERT_EQ(link(path.c_str(), dir_.File("in/other.bmp").c_str()), 0);
  }
  // The hook lambda captures nothing, so it reaches this per-test swap through the namespace-level
  // swapName.
  swapName = [&] {
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The name now points outside, after the original file was read but before the replacement is
    // committed.
    ASSERT_EQ(symlink("../outside/real.bmp", path.c_str()), 0);
  };
  const ReplaceHooks hooks{[](ReplaceStep step, const char*) {
    if (step != ReplaceStep::BeforeCommit) return;
    if (swapName) swapName();
    swapName = nullptr;
  }};
  OptimizeOutcome outcome;
  {
    // This scope closes the folder and removes the hooks before the checks below run.
    const OpenFolder in(dir_.File("in"));
    const ScopedReplaceHooks hooked(hooks);
    outcome = OptimizeFile("p.bmp", {.folder = in.fd()});
  }
  EXPECT_EQ(swapName, nullptr);
  // The swapped name must be reported as a change, not written.
  EXPECT_EQ(outcome.result, OptimizeResult::Changed);
  // The link is left in place, and real.bmp behind it is unchanged.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  ExpectOutsideUntouched();
}

INSTANTIATE_TEST_SUITE_P(Ways, SwappedNameTest, testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "InPlace" : "Renamed"); });

}  // namespace
