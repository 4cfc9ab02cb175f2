// The folders of quelvan-cli: the -r walk, each file reached again through
// its folder when its turn comes, and the -o folder with the folders made
// below it. Other programs move folders and plant symbolic links between
// steps of a run; the tests do the same at fixed points of it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/FileJob.h"
#include "cli/FileList.h"
#include "cli/OutputFolder.h"
#include "cli/Report.h"
#include "cli/RunFiles.h"
#include "optimize/Optimize.h"
#include "tests/support/TestFiles.h"
#include "writers/SafeReplace.h"

namespace {

// A 24-bit picture of three colours: rewritten at 4 bits.
Bytes Shrinkable() {
  BmpBuilder bmp;
  bmp.width = 4;
  bmp.height = 4;
  bmp.pixels = EncodeRows(24, 4, 4, [](int x, int y) { return std::uint32_t((x + y) % 3) * 0x405060; });
  return bmp.Build();
}

// The lines a run reports, in order, with `between` called after each file
// is done and before the next starts.
std::vector<std::string> RunWalk(const std::vector<FileEntry>& files, FileJob& job,
                                 const std::function<void(const FileEntry&)>& between) {
  std::vector<std::string> lines;
  RunCallbacks callbacks;
  callbacks.reported = [&](std::size_t index, const FileReport& report) {
    lines.push_back(DescribeFile(files[index].path, report, false).text);
  };
  RunFiles(
      files, 1,
      [&](const FileEntry& entry) {
        FileReport report = job(entry);
        between(entry);
        return report;
      },
      callbacks);
  return lines;
}

void Link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// What happens to a folder of the walk after its first file is done and
// before the files of the folder listed next are.
enum class Swap {
  CurrentForLink,  // the folder in hand renamed, a link to outside in its place
  NextForLink,     // likewise for the next folder, not yet reached
  NextForFolder,   // the next folder renamed, a new folder with the same names in its place
};

struct SwapCase {
  const char* name;
  Swap swap;
};

class WalkSwapTest : public testing::TestWithParam<SwapCase> {};

// The tree: sw/a/1.bmp, sw/a/2.bmp, sw/b/3.bmp, and outside/ holding the
// same names. Nothing outside sw/ may change, and nothing is done by a name
// that no longer leads where the walk went.
TEST_P(WalkSwapTest, FolderSwappedDuringTheRunNeverLeadsOutside) {
  TempDir dir;
  const Bytes picture = Shrinkable();
  for (const char* folder : {"sw", "sw/a", "sw/b", "outside"}) std::filesystem::create_directory(dir.File(folder));
  for (const char* file : {"sw/a/1.bmp", "sw/a/2.bmp", "sw/b/3.bmp", "outside/1.bmp", "outside/2.bmp",
                           "outside/3.bmp"})
    WriteFile(dir.File(file), picture);
  const std::vector<FileEntry> files = ExpandFiles({dir.File("sw")}, true);
  ASSERT_EQ(files.size(), 3u);
  FileJob job(files, OptimizeOptions{}, nullptr);

  const Swap swap = GetParam().swap;
  const std::string moved = swap == Swap::CurrentForLink ? "sw/a" : "sw/b";
  const std::vector<std::string> lines = RunWalk(files, job, [&](const FileEntry& entry) {
    if (entry.name != "1.bmp") return;
    ASSERT_EQ(rename(dir.File(moved).c_str(), dir.File("sw/real").c_str()), 0);
    if (swap == Swap::NextForFolder) {
      std::filesystem::create_directory(dir.File(moved));
      WriteFile(dir.File(moved + "/3.bmp"), picture);
    } else {
      Link("../outside", dir.File(moved));
    }
  });

  for (const char* file : {"outside/1.bmp", "outside/2.bmp", "outside/3.bmp"})
    EXPECT_EQ(ReadFile(dir.File(file)), picture) << file;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("24-bit -> 4-bit"), std::string::npos) << lines[0];
  if (swap == Swap::CurrentForLink) {
    // The folder in hand stays in hand: its other file is done where it went.
    EXPECT_NE(lines[1].find("24-bit -> 4-bit"), std::string::npos) << lines[1];
    EXPECT_NE(ReadFile(dir.File("sw/real/2.bmp")), picture);
    EXPECT_NE(lines[2].find("24-bit -> 4-bit"), std::string::npos) << lines[2];
  } else {
    EXPECT_NE(lines[1].find("24-bit -> 4-bit"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], dir.File("sw/b/3.bmp") + ": its folder " + dir.File("sw/b") +
                            " was moved or replaced during the run; left as it is");
    EXPECT_EQ(ReadFile(dir.File("sw/real/3.bmp")), picture);
    if (swap == Swap::NextForFolder) {
      EXPECT_EQ(ReadFile(dir.File("sw/b/3.bmp")), picture);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, WalkSwapTest,
                         testing::Values(SwapCase{"CurrentForLink", Swap::CurrentForLink},
                                         SwapCase{"NextForLink", Swap::NextForLink},
                                         SwapCase{"NextForFolder", Swap::NextForFolder}),
                         [](const testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// A folder swapped for a link between the listing of its parent and its own
// opening is never entered; a file swapped for a link is never read.
TEST(WalkTest, FileSwappedForALinkAfterTheWalkIsNotFollowed) {
  TempDir dir;
  const Bytes picture = Shrinkable();
  std::filesystem::create_directory(dir.File("sw"));
  WriteFile(dir.File("sw/a.bmp"), picture);
  WriteFile(dir.File("outside.bmp"), picture);
  const std::vector<FileEntry> files = ExpandFiles({dir.File("sw")}, true);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(unlink(dir.File("sw/a.bmp").c_str()), 0);
  Link("../outside.bmp", dir.File("sw/a.bmp"));
  FileJob job(files, OptimizeOptions{}, nullptr);
  const FileReport report = job(files[0]);
  EXPECT_NE(report.outcome.result, OptimizeResult::Rewritten) << DescribeReason(report);
  EXPECT_EQ(ReadFile(dir.File("outside.bmp")), picture);
}

// A tree deeper than the descriptors the process may hold is walked whole,
// and each file is reached again through its folder when its turn comes.
TEST(WalkTest, TreeDeeperThanTheDescriptorLimitIsWalkedWhole) {
  TempDir dir;
  std::string folder = dir.File("t");
  std::filesystem::create_directory(folder);
  for (int depth = 0; depth < 300; ++depth) {
    folder += "/d";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    if (depth % 100 == 99) WriteFile(folder + "/a.bmp", Shrinkable());
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::vector<FileEntry> files = ExpandFiles({dir.File("t")}, true);
  std::vector<OptimizeResult> results;
  {
    FileJob job(files, OptimizeOptions{}, nullptr);
    for (const FileEntry& entry : files) results.push_back(job(entry).outcome.result);
  }
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(files.size(), 3u);
  for (const FileEntry& entry : files) EXPECT_EQ(entry.refusal, "") << entry.path.size();
  EXPECT_EQ(results, std::vector<OptimizeResult>(3, OptimizeResult::Rewritten));
}

// The output folder made with the folders above it; what the run made and
// left empty goes again, what holds a file stays.
TEST(OutputFolderTest, MadeFoldersThatStayEmptyGoAgain) {
  TempDir dir;
  OutputFolder output;
  std::string error;
  ASSERT_TRUE(output.Open(dir.File("out/deeper"), false, &error)) << error;
  EXPECT_TRUE(output.Exists());
  for (const char* name : {"a/b/x.bmp", "a/c/y.bmp", "z.bmp"}) {
    const OutputPlace place = output.Reach(name, true);
    ASSERT_EQ(place.error, 0) << name;
    ASSERT_GE(place.folder, 0) << name;
    EXPECT_FALSE(place.exists);
    if (std::string(name) == "a/c/y.bmp") {
      const int fd = openat(place.folder, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      EXPECT_GE(fd, 0);
      close(fd);
    }
    close(place.folder);
  }
  output.RemoveEmpty();
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out"});
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/deeper/a/b")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("out/deeper/a/c/y.bmp")));

  // Nothing written at all: the output folder and the folder above it go too.
  TempDir empty;
  OutputFolder unused;
  ASSERT_TRUE(unused.Open(empty.File("out/deeper"), false, &error)) << error;
  const OutputPlace place = unused.Reach("sub/x.bmp", true);
  close(place.folder);
  unused.RemoveEmpty();
  EXPECT_EQ(empty.List(), std::vector<std::string>{});
}

// The folders synced, by identity, and the error each sync call gives.
struct SyncLog {
  std::vector<FileId> fsynced;
  std::vector<FileId> syncfsed;
  int fsyncError = 0;
  int syncfsError = 0;
};
SyncLog syncLog;

FileId IdOf(int fd) {
  struct stat status {};
  fstat(fd, &status);
  return FileId{status.st_dev, status.st_ino};
}

FileId IdOf(const std::string& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return FileId{status.st_dev, status.st_ino};
}

int LoggedFsync(int fd) {
  syncLog.fsynced.push_back(IdOf(fd));
  errno = syncLog.fsyncError;
  return syncLog.fsyncError == 0 ? 0 : -1;
}

int LoggedSyncfs(int fd) {
  syncLog.syncfsed.push_back(IdOf(fd));
  errno = syncLog.syncfsError;
  return syncLog.syncfsError == 0 ? 0 : -1;
}

// Each folder made is synced into its parent once, the output folder and
// those above it included; a parent that cannot be synced itself (opened for
// lookups alone: EBADF) is synced through the whole file system, and a sync
// that fails fails what needed it.
TEST(OutputFolderTest, EachMadeFolderIsSyncedIntoItsParent) {
  TempDir dir;
  syncLog = {};
  OutputFolder output({LoggedFsync, LoggedSyncfs});
  std::string error;
  ASSERT_TRUE(output.Open(dir.File("out/deeper"), false, &error)) << error;
  EXPECT_EQ(syncLog.fsynced, (std::vector<FileId>{IdOf(dir.path()), IdOf(dir.File("out"))}));
  for (const char* name : {"a/b/x.bmp", "a/b/y.bmp", "c.bmp"}) close(output.Reach(name, true).folder);
  EXPECT_EQ(syncLog.fsynced, (std::vector<FileId>{IdOf(dir.path()), IdOf(dir.File("out")),
                                                  IdOf(dir.File("out/deeper")), IdOf(dir.File("out/deeper/a"))}));
  EXPECT_EQ(syncLog.syncfsed, std::vector<FileId>{});

  syncLog = {};
  syncLog.fsyncError = EBADF;
  OutputPlace place = output.Reach("d/x.bmp", true);
  EXPECT_EQ(place.error, 0);
  close(place.folder);
  EXPECT_EQ(syncLog.syncfsed, std::vector<FileId>{IdOf(dir.File("out/deeper/d"))});

  syncLog = {};
  syncLog.fsyncError = EBADF;
  syncLog.syncfsError = EIO;
  EXPECT_EQ(output.Reach("e/x.bmp", true).error, EIO);
  syncLog.fsyncError = EIO;
  EXPECT_EQ(output.Reach("f/x.bmp", true).error, EIO);
  OutputFolder failing({LoggedFsync, LoggedSyncfs});
  EXPECT_FALSE(failing.Open(dir.File("new"), false, &error));
  EXPECT_EQ(error, dir.File("new") + ": Input/output error");
}

// A folder the user made is never removed, empty or not.
TEST(OutputFolderTest, FolderThatWasThereStays) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("out"));
  OutputFolder output;
  std::string error;
  ASSERT_TRUE(output.Open(dir.File("out"), false, &error)) << error;
  output.RemoveEmpty();
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out"});
}

struct LinkCase {
  const char* name;
  const char* output;  // the output's name below the folder
  const char* link;    // the link planted, relative to the folder
  const char* target;  // where it points, relative to the link
};

class OutputLinkTest : public testing::TestWithParam<LinkCase> {};

// A symbolic link in the output folder, for a folder on the way or at the
// name itself, pointing to a folder or file outside or to nothing: never
// followed, never made, and named.
TEST_P(OutputLinkTest, LinkInTheOutputFolderIsNeverFollowed) {
  const LinkCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir.File("out/sub"));
  std::filesystem::create_directory(dir.File("outside"));
  std::filesystem::remove(dir.File(std::string("out/") + c.link));
  Link(c.target, dir.File(std::string("out/") + c.link));
  OutputFolder output;
  std::string error;
  ASSERT_TRUE(output.Open(dir.File("out"), false, &error)) << error;
  for (const bool make : {false, true}) {
    const OutputPlace place = output.Reach(c.output, make);
    EXPECT_EQ(place.error, ELOOP);
    EXPECT_EQ(place.folder, -1);
    EXPECT_EQ(place.link, dir.File("out/") + c.link);
  }
  EXPECT_EQ(Tree(dir.File("outside")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Links, OutputLinkTest,
    testing::Values(LinkCase{"FolderToOutside", "sub/b.bmp", "sub", "../outside"},
                    LinkCase{"FolderDangling", "sub/new/b.bmp", "sub", "../outside/new"},
                    LinkCase{"DeeperFolder", "sub/in/b.bmp", "sub/in", "../../outside"},
                    LinkCase{"FileDangling", "b.bmp", "b.bmp", "../outside/b.bmp"},
                    LinkCase{"FileInSubfolder", "sub/b.bmp", "sub/b.bmp", "../../outside/b.bmp"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// A dry run makes nothing and still finds the links and the files there.
TEST(OutputFolderTest, DryRunMakesNothingAndSeesWhatIsThere) {
  TempDir dir;
  OutputFolder missing;
  std::string error;
  ASSERT_TRUE(missing.Open(dir.File("out"), true, &error)) << error;
  EXPECT_FALSE(missing.Exists());
  OutputPlace place = missing.Reach("sub/b.bmp", false);
  EXPECT_EQ(place.error, 0);
  EXPECT_EQ(place.folder, -1);
  EXPECT_EQ(place.name, "b.bmp");
  EXPECT_EQ(dir.List(), std::vector<std::string>{});

  std::filesystem::create_directory(dir.File("out"));
  WriteFile(dir.File("out/a.bmp"), Bytes{'x'});
  struct stat status;
  ASSERT_EQ(stat(dir.File("out/a.bmp").c_str(), &status), 0);
  OutputFolder present;
  ASSERT_TRUE(present.Open(dir.File("out"), true, &error)) << error;
  place = present.Reach("a.bmp", false);
  EXPECT_EQ(place.error, 0);
  EXPECT_TRUE(place.exists);
  EXPECT_EQ(place.existing, (FileId{status.st_dev, status.st_ino}));
  close(place.folder);
  place = present.Reach("new/a.bmp", false);
  EXPECT_EQ(place.error, 0);
  EXPECT_EQ(place.folder, -1);
  EXPECT_EQ(Tree(dir.File("out")), std::vector<std::string>{"a.bmp"});
}

// Where the output should go already, and --force: an output that appears
// after the run looked is replaced too, not refused as existing.
const char* plantedOutput = nullptr;

void PlantOutput(ReplaceStep step, const char*) {
  if (step != ReplaceStep::BeforeCommit || plantedOutput == nullptr) return;
  WriteFile(plantedOutput, Bytes{'o', 'l', 'd'});
  plantedOutput = nullptr;
}

TEST(OutputFolderTest, ForceReplacesAnOutputThatAppearsDuringTheRun) {
  TempDir dir;
  WriteFile(dir.File("a.bmp"), Shrinkable());
  const std::string output = dir.File("out.bmp");
  for (const bool force : {true, false}) {
    SCOPED_TRACE(force);
    std::filesystem::remove(output);
    plantedOutput = output.c_str();
    ReplaceHooks hooks;
    hooks.at = PlantOutput;
    OptimizeOptions options;
    options.outputPath = output.c_str();
    options.overwriteOutput = force;
    OptimizeOutcome outcome;
    {
      const ScopedReplaceHooks hooked(hooks);
      outcome = OptimizeFile(dir.File("a.bmp").c_str(), options);
    }
    EXPECT_EQ(plantedOutput, nullptr) << "the other program never ran";
    if (force) {
      EXPECT_EQ(outcome.result, OptimizeResult::Rewritten);
      EXPECT_EQ(ReadFile(output).size(), outcome.newSize);
    } else {
      EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed);
      EXPECT_EQ(outcome.systemError, EEXIST);
      EXPECT_EQ(ReadFile(output), (Bytes{'o', 'l', 'd'}));
    }
    EXPECT_EQ(ReadFile(dir.File("a.bmp")), Shrinkable());
  }
}

}  // namespace
