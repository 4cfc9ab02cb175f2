// Replacing a file never damages it: every failure leaves the old bytes and
// no stray file; success keeps links, permission bits, owner and group.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "core/KRgb.h"
#include "tests/support/TestFiles.h"
#include "writers/BmpWriters.h"
#include "writers/SafeReplace.h"

namespace {

// A failing case prints as its name rather than as the bytes of its struct.
template <typename Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Bytes kOld = {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'};

// Every entry of a folder tree with the bytes of each regular file, so that a
// test can tell that a failure changed nothing at all.
std::map<std::string, Bytes> Snapshot(const std::string& folder) {
  std::map<std::string, Bytes> entries;
  for (auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    entries[name] = entry.is_regular_file() && !entry.is_symlink() ? ReadFile(entry.path().string()) : Bytes{};
  }
  return entries;
}

void FillSample(KRgb& picture) {
  FillPicture(picture, 64, 64, 32, [](int x, int y) { return std::uint32_t(x * 4 << 16 | y * 4); });
}

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Runs WriteBmp24 in a child process that `restrict` has first limited, and
// returns the child's exit status: the writer's errno, 200 for success, 201
// when the restriction itself failed.
int WriteInRestrictedChild(const KRgb& picture, const std::string& path,
                           const std::function<bool()>& restrict) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!restrict()) _exit(201);
    errno = 0;
    const int result = WriteBmp24(picture, path.c_str());
    _exit(result == 1 ? 200 : errno);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ------------------------------------------------- refusals before any write

struct RefusalCase {
  const char* name;
  // Prepares the folder and returns the path to write to.
  std::function<std::string(const TempDir&)> prepare;
  int error;
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, LeavesEverythingAsItWas) {
  TempDir dir;
  const std::string path = GetParam().prepare(dir);
  const auto before = Snapshot(dir.path());
  KRgb picture;
  FillSample(picture);
  errno = 0;
  EXPECT_EQ(WriteBmp24(picture, path.c_str()), 0);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

std::string ExistingFile(const TempDir& dir, mode_t mode) {
  const std::string path = dir.File("picture.bmp");
  WriteFile(path, kOld);
  chmod(path.c_str(), mode);
  return path;
}

// The read-only cases hold for the superuser too: a file without any write
// bit counts as read-only whoever runs the program.
INSTANTIATE_TEST_SUITE_P(
    Paths, RefusalTest,
    testing::Values(
        RefusalCase{"ReadOnlyFile", [](const TempDir& d) { return ExistingFile(d, 0444); }, EACCES},
        RefusalCase{"OwnerReadOnly", [](const TempDir& d) { return ExistingFile(d, 0400); }, EACCES},
        RefusalCase{"ReadOnlyFileBehindLink",
                    [](const TempDir& d) {
                      ExistingFile(d, 0444);
                      symlink("picture.bmp", d.File("link.bmp").c_str());
                      return d.File("link.bmp");
                    },
                    EACCES},
        RefusalCase{"MissingFolder", [](const TempDir& d) { return d.File("gone/picture.bmp"); }, ENOENT},
        RefusalCase{"FileAsFolder",
                    [](const TempDir& d) { return ExistingFile(d, 0644) + "/picture.bmp"; }, ENOTDIR},
        RefusalCase{"Folder",
                    [](const TempDir& d) {
                      std::filesystem::create_directory(d.File("folder.bmp"));
                      return d.File("folder.bmp");
                    },
                    EISDIR},
        RefusalCase{"DanglingLink",
                    [](const TempDir& d) {
                      symlink("nowhere.bmp", d.File("link.bmp").c_str());
                      return d.File("link.bmp");
                    },
                    ENOENT},
        RefusalCase{"EmptyPath", [](const TempDir&) { return std::string(); }, ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------- failures while writing, forked

struct LimitCase {
  const char* name;
  int resource;
  rlim_t limit;
  int error;
};

class ResourceLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(ResourceLimitTest, LeavesTheOldBytesAndNoTemporaryFile) {
  const LimitCase& c = GetParam();
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  KRgb picture;
  FillSample(picture);
  const auto before = Snapshot(dir.path());

  const int status = WriteInRestrictedChild(picture, path, [&] {
    // Past the file size limit a write fails with EFBIG instead of a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{c.limit, c.limit};
    return setrlimit(c.resource, &limit) == 0;
  });
  EXPECT_EQ(status, c.error);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Limits, ResourceLimitTest,
                         testing::Values(
                             // 64 x 64 pixels at 24 bits is 12342 bytes.
                             LimitCase{"DiskFullAfterAFewBytes", RLIMIT_FSIZE, 100, EFBIG},
                             LimitCase{"DiskFullBeforeTheLastRow", RLIMIT_FSIZE, 12000, EFBIG},
                             LimitCase{"NoFileDescriptors", RLIMIT_NOFILE, 0, EMFILE}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- what success keeps

class ModeTest : public testing::TestWithParam<mode_t> {};

TEST_P(ModeTest, KeepsPermissionBits) {
  TempDir dir;
  const std::string path = ExistingFile(dir, GetParam());
  KRgb picture;
  FillSample(picture);
  ASSERT_EQ(WriteBmp24(picture, path.c_str()), 1);
  EXPECT_EQ(ModeOf(path), GetParam());
  EXPECT_NE(ReadFile(path), kOld);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, testing::Values(0600, 0640, 0604, 0666, 0755, 0200, 02775),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Mode%04o", unsigned(info.param));
                           return std::string(name);
                         });

TEST(SafeReplace, ReplacesTheTargetOfALinkAndKeepsTheLink) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("links"));
  std::filesystem::create_directory(dir.File("pictures"));
  const std::string target = dir.File("pictures/real.bmp");
  WriteFile(target, kOld);
  const std::string link = dir.File("links/shortcut.bmp");
  ASSERT_EQ(symlink("../pictures/real.bmp", link.c_str()), 0);

  KRgb picture;
  FillSample(picture);
  ASSERT_EQ(WriteBmp24(picture, link.c_str()), 1);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "../pictures/real.bmp");
  EXPECT_EQ(ReadFile(target).size(), BmpFileSize(64, 64, 24, 0));
  EXPECT_EQ(Snapshot(dir.path()).size(), 4u);  // two folders, the link and its target
}

TEST(SafeReplace, KeepsOwnerAndGroupWhenRunAsSuperuser) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser can give a file away";
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  KRgb picture;
  FillSample(picture);
  ASSERT_EQ(WriteBmp24(picture, path.c_str()), 1);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 1234u);
  EXPECT_EQ(info.st_gid, 5678u);
}

// A user who may create files in the folder but not write the file itself
// must not get it replaced through the rename.
TEST(SafeReplace, RefusesAFileTheUserMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to run a child as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string path = ExistingFile(dir, 0644);
  KRgb picture;
  FillSample(picture);
  const int status = WriteInRestrictedChild(
      picture, path, [] { return setgid(65534) == 0 && setuid(65534) == 0; });
  EXPECT_EQ(status, EACCES);
  EXPECT_EQ(ReadFile(path), kOld);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

TEST(SafeReplace, CreatesAMissingFileWithTheUsualPermissions) {
  TempDir dir;
  const std::string path = dir.File("new.bmp");
  const mode_t previous = umask(027);
  KRgb picture;
  FillSample(picture);
  const int result = WriteBmp24(picture, path.c_str());
  umask(previous);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"new.bmp"});
}

TEST(SafeReplace, HandlesTheLongestFileName) {
  TempDir dir;
  const std::string path = dir.File(std::string(251, 'n') + ".bmp");
  WriteFile(path, kOld);
  KRgb picture;
  FillSample(picture);
  ASSERT_EQ(WriteBmp24(picture, path.c_str()), 1);
  EXPECT_EQ(ReadFile(path).size(), BmpFileSize(64, 64, 24, 0));
  EXPECT_EQ(dir.List().size(), 1u);
}

// ------------------------------------------------- the replacement directly

TEST(FileReplacement, WorksBesideTheTargetUnderAFreshHiddenName) {
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  FileReplacement first, second;
  ASSERT_TRUE(first.Open(path.c_str()));
  ASSERT_TRUE(second.Open(path.c_str()));
  const auto names = dir.List();
  ASSERT_EQ(names.size(), 3u);
  // Sorted: the two hidden names, then the target.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(names[i].rfind(".picture.bmp.", 0), 0u) << names[i];
  EXPECT_NE(names[0], names[1]);
  EXPECT_EQ(ModeOf(dir.File(names[0])), 0600u);

  ASSERT_TRUE(first.Write("new", 3));
  first.Abandon();
  EXPECT_EQ(dir.List().size(), 2u);
  EXPECT_EQ(ReadFile(path), kOld);

  ASSERT_TRUE(second.Write("newer", 5));
  ASSERT_TRUE(second.Commit());
  EXPECT_EQ(ReadFile(path), (Bytes{'n', 'e', 'w', 'e', 'r'}));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
  EXPECT_FALSE(second.Commit());  // nothing left to commit
}

TEST(FileReplacement, DestructorRemovesAnUncommittedFile) {
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  {
    FileReplacement replacement;
    ASSERT_TRUE(replacement.Open(path.c_str()));
    ASSERT_TRUE(replacement.Write("new", 3));
  }
  EXPECT_EQ(ReadFile(path), kOld);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

}  // namespace
