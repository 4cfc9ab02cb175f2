// Replacing a file never damages it: every failure leaves the old bytes and
// no stray file, whichever system call fails; success keeps links,
// permission bits, owner, group, extended attributes and ACLs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "core/KRgb.h"
#include "optimize/Optimize.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"
#include "writers/BmpWriters.h"
#include "writers/replace/Interrupts.h"
#include "writers/replace/SafeReplace.h"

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

struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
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
                      EXPECT_EQ(symlink("picture.bmp", d.File("link.bmp").c_str()), 0);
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
                      EXPECT_EQ(symlink("nowhere.bmp", d.File("link.bmp").c_str()), 0);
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

// The new contents live in an anonymous file: until the commit the folder
// shows nothing but the target, and an abandoned replacement leaves nothing.
TEST(FileReplacement, WritesIntoAnAnonymousFileUntilTheCommit) {
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  FileReplacement first, second;
  ASSERT_TRUE(first.Open(path.c_str()).ok());
  ASSERT_TRUE(second.Open(path.c_str()).ok());
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});

  ASSERT_TRUE(first.Write("new", 3).ok());
  first.Abandon();
  EXPECT_EQ(ReadFile(path), kOld);

  ASSERT_TRUE(second.Write("newer", 5).ok());
  ASSERT_TRUE(second.Commit().ok());
  EXPECT_EQ(ReadFile(path), (Bytes{'n', 'e', 'w', 'e', 'r'}));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
  EXPECT_EQ(second.Commit().error, EBADF);  // nothing left to commit
}

// A replacement is refused as soon as the file it is given as read differs
// from the one found, including one that has gone.
TEST(FileReplacement, OpenNoticesAFileChangedSinceItWasRead) {
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  struct stat read {};
  ASSERT_EQ(stat(path.c_str(), &read), 0);
  WriteFile(path, {'o', 't', 'h', 'e', 'r'});
  FileReplacement replacement;
  EXPECT_EQ(replacement.Open({.path = path.c_str(), .read = &read}).result, ReplaceResult::Changed);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(replacement.Open({.path = path.c_str(), .read = &read}).result, ReplaceResult::Changed);
  EXPECT_TRUE(dir.List().empty());
}

TEST(FileReplacement, DestructorRemovesAnUncommittedFile) {
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  {
    FileReplacement replacement;
    ASSERT_TRUE(replacement.Open(path.c_str()).ok());
    ASSERT_TRUE(replacement.Write("new", 3).ok());
  }
  EXPECT_EQ(ReadFile(path), kOld);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

// ------------------------------------------------------ temporary names

struct NameCase {
  const char* name;
  const char* fileName;
  bool ours;
};

class TemporaryNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(TemporaryNameTest, RecognisesOnlyOurHiddenNames) {
  EXPECT_EQ(IsTemporaryName(GetParam().fileName), GetParam().ours);
}

INSTANTIATE_TEST_SUITE_P(
    Names, TemporaryNameTest,
    testing::Values(NameCase{"Ours", ".picture.bmp.aZ09bY18cX27", true},
                    NameCase{"OneLetterName", ".a.aZ09bY18cX27", true},
                    NameCase{"Visible", "picture.bmp.aZ09bY18cX27", false},
                    NameCase{"ElevenLetters", ".picture.bmp.aZ09bY18cX2", false},
                    NameCase{"OtherCharacter", ".picture.bmp.aZ09bY18cX2-", false},
                    NameCase{"NoName", "..aZ09bY18cX27", false},
                    NameCase{"PlainHidden", ".picture.bmp", false}),
    [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------- system calls that fail, seam

// One fault at a time, for the fake calls below. A fault picks calls by kind
// and, for calls on a descriptor, by what the descriptor is: the file being
// replaced (by inode), another regular file (the new file or the copy of the
// old bytes), or the folder.
enum class Call { OpenAnonymous, Pwrite, Ftruncate, Fsync, Fchmod, Linkat, Renameat, CopyAttributes, Fallocate };
enum class On { Any, Target, OtherFile, Folder };

struct Fault {
  Call call = Call::Fsync;
  On on = On::Any;
  int error = EIO;
  bool always = false;      // every matching call fails, not only the first
  bool shortFirst = false;  // pwrite: the first failing call writes half first
  int nth = 1;              // the first matching call that fails
};

struct FaultState {
  bool armed = false;
  Fault fault;
  bool noAnonymousFiles = false;  // O_TMPFILE refused as on file systems without it
  ino_t target = 0;
  int failures = 0;
  int matched = 0;
  bool shortWritten = false;
  std::string folder;                           // snapshotted at the first failure
  std::map<std::string, Bytes> atFirstFailure;  // that snapshot
};

FaultState faults;

On Kind(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return On::Any;
  if (S_ISDIR(info.st_mode)) return On::Folder;
  return info.st_ino == faults.target ? On::Target : On::OtherFile;
}

bool ShouldFail(Call call, int fd = -1) {
  if (!faults.armed || faults.fault.call != call) return false;
  if (faults.fault.on != On::Any && Kind(fd) != faults.fault.on) return false;
  if (++faults.matched < faults.fault.nth) return false;
  if (faults.failures > 0 && !faults.fault.always) return false;
  if (faults.failures++ == 0 && !faults.folder.empty()) faults.atFirstFailure = Snapshot(faults.folder);
  return true;
}

int Failed(int error) {
  errno = error;
  return -1;
}

const ReplaceCalls kFaultyCalls = [] {
  ReplaceCalls calls = SystemReplaceCalls();
  calls.openat = [](int folder, const char* name, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      if (faults.noAnonymousFiles) return Failed(EOPNOTSUPP);
      if (ShouldFail(Call::OpenAnonymous)) return Failed(faults.fault.error);
    }
    return SystemReplaceCalls().openat(folder, name, flags, mode);
  };
  calls.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
    if (ShouldFail(Call::Pwrite, fd)) {
      if (faults.fault.shortFirst && !faults.shortWritten && size > 1) {
        faults.shortWritten = true;
        --faults.failures;  // the next call is the one refused
        return pwrite(fd, data, size / 2, offset);
      }
      return Failed(faults.fault.error);
    }
    return pwrite(fd, data, size, offset);
  };
  calls.ftruncate = [](int fd, off_t length) {
    return ShouldFail(Call::Ftruncate, fd) ? Failed(faults.fault.error) : ftruncate(fd, length);
  };
  calls.fsync = [](int fd) { return ShouldFail(Call::Fsync, fd) ? Failed(faults.fault.error) : fsync(fd); };
  calls.fchmod = [](int fd, mode_t mode) {
    return ShouldFail(Call::Fchmod, fd) ? Failed(faults.fault.error) : fchmod(fd, mode);
  };
  calls.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    return ShouldFail(Call::Linkat) ? Failed(faults.fault.error) : linkat(fromFolder, from, toFolder, to, flags);
  };
  calls.renameat = [](int fromFolder, const char* from, int toFolder, const char* to) {
    return ShouldFail(Call::Renameat) ? Failed(faults.fault.error) : renameat(fromFolder, from, toFolder, to);
  };
  calls.renameat2 = [](int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    return ShouldFail(Call::Renameat) ? Failed(faults.fault.error)
                                      : renameat2(fromFolder, from, toFolder, to, flags);
  };
  calls.fallocate = [](int fd, int mode, off_t offset, off_t length) {
    return ShouldFail(Call::Fallocate, fd) ? Failed(faults.fault.error) : fallocate(fd, mode, offset, length);
  };
  calls.copyAttributes = [](int from, int to) {
    return ShouldFail(Call::CopyAttributes) ? faults.fault.error : SystemReplaceCalls().copyAttributes(from, to);
  };
  return calls;
}();

// Installs the faulty calls with one fault armed for the file at `target`.
class FaultScope {
 public:
  FaultScope(const Fault& fault, const std::string& target, bool noAnonymousFiles,
             const std::string& folder = "")
      : calls_(kFaultyCalls) {
    faults = FaultState{};
    faults.armed = true;
    faults.fault = fault;
    faults.noAnonymousFiles = noAnonymousFiles;
    faults.folder = folder;
    struct stat info {};
    if (stat(target.c_str(), &info) == 0) faults.target = info.st_ino;
  }
  ~FaultScope() { faults.armed = false; }

 private:
  ScopedReplaceCalls calls_;
};

// How the file to optimise stands: alone (replaced by a rename), with a
// second hard link (rewritten in place), or with an output folder beside it.
enum class Layout { Alone, HardLinked, Output };

struct Fixture {
  std::string path;
  OptimizeOptions options;
  std::string output;  // the output path, for Layout::Output
};

// A 24-bit picture of three colours: it is rewritten at four bits.
Bytes SourcePicture() {
  BmpBuilder b;
  b.width = 6;
  b.height = 3;
  b.pixels = EncodeRows(24, 6, 3, [](int x, int y) { return std::uint32_t((x + y) % 3) * 0x402010u; });
  return b.Build();
}

Fixture Prepare(const TempDir& dir, Layout layout) {
  Fixture setup;
  setup.path = dir.File("picture.bmp");
  WriteFile(setup.path, SourcePicture());
  if (layout == Layout::HardLinked) {
    EXPECT_EQ(link(setup.path.c_str(), dir.File("link.bmp").c_str()), 0);
  }
  if (layout == Layout::Output) {
    std::filesystem::create_directory(dir.File("out"));
    setup.output = dir.File("out/picture.bmp");
  }
  return setup;
}

struct FaultCase {
  const char* name;
  Layout layout;
  Fault fault;
  bool noAnonymousFiles = false;
};

class FailingCallTest : public testing::TestWithParam<FaultCase> {};

// The failure reaches the outcome, and the folder is exactly as it was: the
// old bytes, no new file, no copy, no hidden name.
TEST_P(FailingCallTest, LeavesTheOldBytesAndNothingElse) {
  const FaultCase& c = GetParam();
  TempDir dir;
  Fixture setup = Prepare(dir, c.layout);
  if (c.layout == Layout::Output) setup.options.outputPath = setup.output.c_str();
  const auto before = Snapshot(dir.path());
  OptimizeOutcome outcome;
  {
    FaultScope scope(c.fault, setup.path, c.noAnonymousFiles);
    outcome = OptimizeFile(setup.path.c_str(), setup.options);
  }
  EXPECT_GE(faults.failures, 1) << "the fault was never met";
  EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed);
  EXPECT_EQ(outcome.systemError, c.fault.error);
  EXPECT_EQ(Snapshot(dir.path()), before);
}

constexpr bool kNoAnonymousFiles = true;

INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCallTest,
    testing::Values(
        FaultCase{"NewFileNotSynced", Layout::Alone, {Call::Fsync, On::OtherFile, EIO}},
        FaultCase{"NamedNewFileNotSynced", Layout::Alone, {Call::Fsync, On::OtherFile, EIO}, kNoAnonymousFiles},
        FaultCase{"RenameRefused", Layout::Alone, {Call::Renameat, On::Any, EIO}},
        FaultCase{"NamedRenameRefused", Layout::Alone, {Call::Renameat, On::Any, EIO}, kNoAnonymousFiles},
        FaultCase{"NamingRefused", Layout::Alone, {Call::Linkat, On::Any, ENOSPC}},
        FaultCase{"ModeRefused", Layout::Alone, {Call::Fchmod, On::OtherFile, EIO}},
        FaultCase{"AttributesNotCopied", Layout::Alone, {Call::CopyAttributes, On::Any, ENOSPC}},
        FaultCase{"NoAnonymousFileNorFolderAccess", Layout::Alone, {Call::OpenAnonymous, On::Any, EACCES}},
        FaultCase{"CopyOfOldBytesNotWritten", Layout::HardLinked, {Call::Pwrite, On::OtherFile, ENOSPC}},
        FaultCase{"CopyOfOldBytesNotSynced", Layout::HardLinked, {Call::Fsync, On::OtherFile, EIO}},
        FaultCase{"NoRoomForTheCopy", Layout::HardLinked, {Call::Fallocate, On::OtherFile, ENOSPC}},
        FaultCase{"FolderNotSyncedAfterTheRename", Layout::Alone, {Call::Fsync, On::Folder, EIO}},
        FaultCase{"FolderNotSyncedAfterTheCopy", Layout::HardLinked, {Call::Fsync, On::Folder, EIO}},
        FaultCase{"FolderNotSyncedAfterTheCopyIsRemoved", Layout::HardLinked,
                  {Call::Fsync, On::Folder, EIO, false, false, 2}},
        FaultCase{"FolderNotSyncedAfterTheOutput", Layout::Output, {Call::Fsync, On::Folder, EIO}},
        FaultCase{"InPlaceWriteRefusedPartWay", Layout::HardLinked,
                  {Call::Pwrite, On::Target, ENOSPC, false, true}},
        FaultCase{"InPlaceTruncateRefused", Layout::HardLinked, {Call::Ftruncate, On::Target, EIO}},
        FaultCase{"InPlaceSyncFails", Layout::HardLinked, {Call::Fsync, On::Target, EIO}},
        FaultCase{"NamedInPlaceSyncFails", Layout::HardLinked, {Call::Fsync, On::Target, EIO}, kNoAnonymousFiles},
        FaultCase{"OutputNotSynced", Layout::Output, {Call::Fsync, On::OtherFile, EIO}},
        FaultCase{"OutputNotNamed", Layout::Output, {Call::Linkat, On::Any, ENOSPC}},
        FaultCase{"NamedOutputNotNamed", Layout::Output, {Call::Linkat, On::Any, ENOSPC}, kNoAnonymousFiles}),
    [](const auto& info) { return std::string(info.param.name); });

// The in-place way has a complete copy of the old bytes on the disk before it
// writes the first byte into the file, and when even putting them back fails,
// that copy stays: it is the one complete version left, the outcome says the
// file is damaged and names it, and the next run puts the old bytes back.
TEST(InPlaceReplacement, KeepsACompleteCopyUntilTheNewBytesAreSafe) {
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::HardLinked);
  const Bytes old = ReadFile(setup.path);
  const std::string copyName = ".picture.bmp." + std::to_string(StatOf(setup.path).st_ino) + ".old";
  OptimizeOutcome outcome;
  {
    FaultScope scope({Call::Pwrite, On::Target, EIO, true}, setup.path, false, dir.path());
    outcome = OptimizeFile(setup.path.c_str());
  }
  EXPECT_EQ(outcome.result, OptimizeResult::Damaged);
  EXPECT_EQ(outcome.systemError, EIO);
  EXPECT_EQ(outcome.keptCopy, dir.File(copyName));

  ASSERT_EQ(faults.atFirstFailure.size(), 3u);
  EXPECT_EQ(faults.atFirstFailure[copyName], old);
  const auto after = Snapshot(dir.path());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after.at(copyName), old);
  EXPECT_TRUE(IsTemporaryName(copyName));

  const OptimizeOutcome again = OptimizeFile(setup.path.c_str());
  EXPECT_EQ(again.recovery, RecoveryFound::Restored);
  EXPECT_EQ(again.result, OptimizeResult::Rewritten);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

// Where anonymous files are refused the new contents wait under a hidden
// name that IsTemporaryName knows; other refusals are errors.
struct AnonymousCase {
  const char* name;
  int refusal;
  bool fallsBack;
};

class AnonymousFileTest : public testing::TestWithParam<AnonymousCase> {};

std::vector<std::string> namesBeforeCommit;

void ListNamesBeforeCommit(ReplaceStep step, const char* path) {
  if (step != ReplaceStep::BeforeCommit) return;
  namesBeforeCommit.clear();
  for (auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    namesBeforeCommit.push_back(entry.path().filename().string());
}

TEST_P(AnonymousFileTest, FallsBackToAHiddenNameOnlyWhereUnsupported) {
  const AnonymousCase& c = GetParam();
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::Alone);
  namesBeforeCommit.clear();
  const ReplaceHooks hooks{ListNamesBeforeCommit};
  OptimizeOutcome outcome;
  {
    FaultScope scope({Call::OpenAnonymous, On::Any, c.refusal}, setup.path, false);
    const ScopedReplaceHooks hooked(hooks);
    outcome = OptimizeFile(setup.path.c_str());
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
  if (!c.fallsBack) {
    EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed);
    EXPECT_EQ(outcome.systemError, c.refusal);
    return;
  }
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  ASSERT_EQ(namesBeforeCommit.size(), 2u);
  const std::string hidden = namesBeforeCommit[0] == "picture.bmp" ? namesBeforeCommit[1] : namesBeforeCommit[0];
  EXPECT_TRUE(IsTemporaryName(hidden)) << hidden;
  EXPECT_EQ(hidden.rfind(".picture.bmp.", 0), 0u) << hidden;
}

INSTANTIATE_TEST_SUITE_P(Refusals, AnonymousFileTest,
                         testing::Values(AnonymousCase{"NotSupported", EOPNOTSUPP, true},
                                         AnonymousCase{"UnknownFlag", EISDIR, true},
                                         AnonymousCase{"Invalid", EINVAL, true},
                                         AnonymousCase{"NoAccess", EACCES, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnonymousFile, LeavesNoNameBesideTheTargetUntilTheCommit) {
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::Alone);
  const ReplaceHooks hooks{ListNamesBeforeCommit};
  OptimizeOutcome outcome;
  {
    const ScopedReplaceHooks hooked(hooks);
    outcome = OptimizeFile(setup.path.c_str());
  }
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  EXPECT_EQ(namesBeforeCommit, std::vector<std::string>{"picture.bmp"});
}

// ------------------------------------------ what a rewritten file keeps


TEST(FileIdentity, HardLinksStayOneFileWithTheNewPicture) {
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::HardLinked);
  const ino_t inode = StatOf(setup.path).st_ino;
  const OptimizeOutcome outcome = OptimizeFile(setup.path.c_str());
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  EXPECT_EQ(StatOf(setup.path).st_ino, inode);
  EXPECT_EQ(StatOf(dir.File("link.bmp")).st_ino, inode);
  EXPECT_EQ(StatOf(setup.path).st_nlink, 2u);
  const Bytes rewritten = ReadFile(setup.path);
  EXPECT_EQ(rewritten.size(), outcome.newSize);
  EXPECT_EQ(U16At(rewritten, 28), 4);
  EXPECT_EQ(ReadFile(dir.File("link.bmp")), rewritten);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

// A folder whose file system keeps user attributes and ACLs: the system's
// temporary folder, or else one beside the test program.
std::optional<std::string> FolderWithAttributes() {
  for (const std::string& base : {std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"),
                                 std::filesystem::current_path().string()}) {
    TempDir probe(base);
    const std::string file = probe.File("probe");
    WriteFile(file, {1});
    acl_t acl = acl_from_text("u::rw-,u:1234:r--,g::r--,m::r--,o::---");
    const bool keepsAcl = acl != nullptr && acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (acl != nullptr) acl_free(acl);
    if (keepsAcl && setxattr(file.c_str(), "user.probe", "1", 1, 0) == 0) return base;
  }
  return std::nullopt;
}

class AttributeTest : public testing::TestWithParam<Layout> {};

TEST_P(AttributeTest, KeepsUserAttributesAndTheAcl) {
  const auto base = FolderWithAttributes();
  if (!base) GTEST_SKIP() << "neither the temporary folder nor the build folder keeps user attributes and ACLs";
  TempDir dir(*base);
  const Fixture setup = Prepare(dir, GetParam());
  const char comment[] = "taken at the lake";
  ASSERT_EQ(setxattr(setup.path.c_str(), "user.comment", comment, sizeof comment, 0), 0);
  acl_t acl = acl_from_text("u::rw-,u:1234:rw-,g::r--,m::rw-,o::r--");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(setup.path.c_str(), ACL_TYPE_ACCESS, acl), 0);
  acl_free(acl);

  ASSERT_EQ(OptimizeFile(setup.path.c_str()).result, OptimizeResult::Rewritten);
  EXPECT_EQ(U16At(ReadFile(setup.path), 28), 4);
  char value[64] = {};
  EXPECT_EQ(getxattr(setup.path.c_str(), "user.comment", value, sizeof value), ssize_t(sizeof comment));
  EXPECT_STREQ(value, comment);
  acl_t kept = acl_get_file(setup.path.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(kept, nullptr);
  char* text = acl_to_any_text(kept, nullptr, ',', 0);
  EXPECT_STREQ(text, "user::rw-,user:1234:rw-,group::r--,mask::rw-,other::r--");
  acl_free(text);
  acl_free(kept);
}

INSTANTIATE_TEST_SUITE_P(Ways, AttributeTest, testing::Values(Layout::Alone, Layout::HardLinked),
                         [](const auto& info) {
                           return std::string(info.param == Layout::Alone ? "Renamed" : "InPlace");
                         });

// Runs OptimizeFile in a child that first becomes user 2000 (with the extra
// groups given); the child's exit status is the outcome's result, or 100
// when it could not change user.
int OptimizeAsUser(const std::string& path, std::vector<gid_t> groups) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(2000) != 0 || setuid(2000) != 0) _exit(100);
    _exit(int(OptimizeFile(path.c_str()).result));
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct OwnerCase {
  const char* name;
  mode_t mode;
  std::vector<gid_t> groups;  // of the user who rewrites it
};

class OtherOwnerTest : public testing::TestWithParam<OwnerCase> {};

// A file of 1234:5678 that user 2000 may write is rewritten in place: it
// keeps its owner and group. One with set-id bits is left alone, since
// writing it would drop them and only its owner could set them again.
TEST_P(OtherOwnerTest, RewrittenByAnotherUserKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to run a child as another user";
  const OwnerCase& c = GetParam();
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const Fixture setup = Prepare(dir, Layout::Alone);
  ASSERT_EQ(chown(setup.path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(setup.path.c_str(), c.mode), 0);
  const ino_t inode = StatOf(setup.path).st_ino;

  const bool setId = (c.mode & 06000) != 0;
  EXPECT_EQ(OptimizeAsUser(setup.path, c.groups),
            int(setId ? OptimizeResult::Untouched : OptimizeResult::Rewritten));
  const struct stat after = StatOf(setup.path);
  EXPECT_EQ(after.st_ino, inode);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 07777, c.mode);
  EXPECT_EQ(U16At(ReadFile(setup.path), 28), setId ? 24 : 4);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Owners, OtherOwnerTest,
                         testing::Values(OwnerCase{"WritableByAll", 0666, {}},
                                         OwnerCase{"SetIdWritableByItsGroup", 06775, {5678}},
                                         OwnerCase{"SetIdWritableByAllInASharedFolder", 06777, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Should owner and group not reach the new file although the call that sets
// them reported success, its set-id bits do not reach it either.
TEST(SetIdBits, NeverGoToAFileOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser can make a file of another owner";
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::Alone);
  ASSERT_EQ(chown(setup.path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(setup.path.c_str(), 06755), 0);
  ReplaceCalls calls = SystemReplaceCalls();
  calls.fchown = [](int, uid_t, gid_t) { return 0; };
  OptimizeOutcome outcome;
  {
    const ScopedReplaceCalls pretending(calls);
    outcome = OptimizeFile(setup.path.c_str());
  }
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  const struct stat after = StatOf(setup.path);
  EXPECT_NE(after.st_uid, 1234u);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
}

}  // namespace

namespace {

// ------------------------------------------- the rename path's exchange

const Bytes kTheirs = {'t', 'h', 'e', 'i', 'r', 's'};
std::string theirPath;

// Another program renames a file of its own over the target just before
// ours is exchanged with it.
int RenameTheirsFirst(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (!theirPath.empty()) {
    WriteFile(theirPath + ".theirs", kTheirs);
    EXPECT_EQ(rename((theirPath + ".theirs").c_str(), theirPath.c_str()), 0);
    theirPath.clear();
  }
  return renameat2(fromFolder, from, toFolder, to, flags);
}

TEST(RenamePath, AnotherProgramsFileRenamedOverTheTargetIsKept) {
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::Alone);
  theirPath = setup.path;
  ReplaceCalls calls = SystemReplaceCalls();
  calls.renameat2 = RenameTheirsFirst;
  OptimizeOutcome outcome;
  {
    const ScopedReplaceCalls racing(calls);
    outcome = OptimizeFile(setup.path.c_str());
  }
  EXPECT_TRUE(theirPath.empty()) << "the other program never ran";
  EXPECT_EQ(outcome.result, OptimizeResult::Changed);
  EXPECT_EQ(ReadFile(setup.path), kTheirs);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

// Where the file system cannot exchange, the new file is renamed over the
// target, as before.
TEST(RenamePath, FallsBackToARenameWhereExchangeIsRefused) {
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::Alone);
  ReplaceCalls calls = SystemReplaceCalls();
  calls.renameat2 = [](int, const char*, int, const char*, unsigned) { return Failed(EINVAL); };
  OptimizeOutcome outcome;
  {
    const ScopedReplaceCalls noExchange(calls);
    outcome = OptimizeFile(setup.path.c_str());
  }
  EXPECT_EQ(outcome.result, OptimizeResult::Rewritten);
  EXPECT_EQ(U16At(ReadFile(setup.path), 28), 4);
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

// Without /proc, an anonymous output is named through its descriptor.
int linkedByDescriptor = 0;

TEST(AnonymousFile, IsNamedThroughItsDescriptorWithoutProc) {
  if (geteuid() != 0) GTEST_SKIP() << "linking a descriptor needs the privilege to read any file";
  TempDir dir;
  Fixture setup = Prepare(dir, Layout::Output);
  linkedByDescriptor = 0;
  ReplaceCalls calls = SystemReplaceCalls();
  calls.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    if (std::string(from).rfind("/proc/", 0) == 0) return Failed(ENOENT);
    if ((flags & AT_EMPTY_PATH) != 0) ++linkedByDescriptor;
    return linkat(fromFolder, from, toFolder, to, flags);
  };
  OptimizeOutcome outcome;
  {
    const ScopedReplaceCalls noProc(calls);
    outcome = OptimizeFile(setup.path.c_str(), {.outputPath = setup.output.c_str()});
  }
  EXPECT_EQ(outcome.result, OptimizeResult::Rewritten);
  EXPECT_EQ(linkedByDescriptor, 1);
  EXPECT_EQ(ReadFile(setup.output).size(), outcome.newSize);
}

// ------------------------------------------------ the in-place path's times

TEST(InPlaceReplacement, AFailedWriteBringsBackTheOldTimesWithTheOldBytes) {
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::HardLinked);
  const Bytes old = ReadFile(setup.path);
  const struct timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, setup.path.c_str(), times, 0), 0);
  OptimizeOutcome outcome;
  {
    FaultScope scope({Call::Fsync, On::Target, EIO}, setup.path, false);
    outcome = OptimizeFile(setup.path.c_str());
  }
  EXPECT_EQ(outcome.result, OptimizeResult::WriteFailed);
  const struct stat after = StatOf(setup.path);  // before reading moves the access time
  EXPECT_EQ(ReadFile(setup.path), old);
  EXPECT_EQ(after.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
}

// ------------------------------------------------------ file identity

struct StateCase {
  const char* name;
  void (*change)(struct stat&);
  bool same;
};

class SameFileStateTest : public testing::TestWithParam<StateCase> {};

// Each field that tells a change, alone, makes another state; the access
// time, which reading moves, does not.
TEST_P(SameFileStateTest, TellsAChangeOfAnyFieldAlone) {
  struct stat a {};
  a.st_dev = 1;
  a.st_ino = 2;
  a.st_size = 3;
  a.st_mtim = {4, 5};
  a.st_ctim = {6, 7};
  a.st_atim = {8, 9};
  struct stat b = a;
  GetParam().change(b);
  EXPECT_EQ(SameFileState(a, b), GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SameFileStateTest,
    testing::Values(StateCase{"Device", [](struct stat& s) { ++s.st_dev; }, false},
                    StateCase{"InodeAlone", [](struct stat& s) { ++s.st_ino; }, false},
                    StateCase{"Size", [](struct stat& s) { ++s.st_size; }, false},
                    StateCase{"ModificationSeconds", [](struct stat& s) { ++s.st_mtim.tv_sec; }, false},
                    StateCase{"ModificationNanoseconds", [](struct stat& s) { ++s.st_mtim.tv_nsec; }, false},
                    StateCase{"ChangeSeconds", [](struct stat& s) { ++s.st_ctim.tv_sec; }, false},
                    StateCase{"ChangeNanoseconds", [](struct stat& s) { ++s.st_ctim.tv_nsec; }, false},
                    StateCase{"AccessOnly", [](struct stat& s) { ++s.st_atim.tv_sec; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A file read and then found with another inode, all else equal, is another.
TEST(FileReplacement, OpenNoticesAnotherInodeAlone) {
  TempDir dir;
  const std::string path = ExistingFile(dir, 0644);
  struct stat read = StatOf(path);
  ++read.st_ino;
  FileReplacement replacement;
  EXPECT_EQ(replacement.Open({.path = path.c_str(), .read = &read}).result, ReplaceResult::Changed);
  EXPECT_EQ(ReadFile(path), kOld);
}

// ------------------------------------------------------ set-id bits

// The group alone differing from the original's keeps the set-id bits off.
TEST(SetIdBits, NeverGoToAFileOfAnotherGroupAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser can make a file of another owner";
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::Alone);
  ASSERT_EQ(chown(setup.path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(setup.path.c_str(), 06755), 0);
  ReplaceCalls calls = SystemReplaceCalls();
  calls.fchown = [](int fd, uid_t owner, gid_t) { return fchown(fd, owner, gid_t(-1)); };
  OptimizeOutcome outcome;
  {
    const ScopedReplaceCalls ownerOnly(calls);
    outcome = OptimizeFile(setup.path.c_str());
  }
  ASSERT_EQ(outcome.result, OptimizeResult::Rewritten);
  const struct stat after = StatOf(setup.path);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_NE(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
}

// The owner's own hard-linked set-id file, rewritten in place (which drops
// the bits), gets them back.
TEST(SetIdBits, AreSetAgainAfterAnInPlaceRewriteByTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to run a child as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const Fixture setup = Prepare(dir, Layout::HardLinked);
  ASSERT_EQ(chown(setup.path.c_str(), 2000, 2000), 0);
  ASSERT_EQ(chmod(setup.path.c_str(), 04755), 0);
  EXPECT_EQ(OptimizeAsUser(setup.path, {}), int(OptimizeResult::Rewritten));
  EXPECT_EQ(ModeOf(setup.path), 04755u);
  EXPECT_EQ(U16At(ReadFile(setup.path), 28), 4);
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

// ------------------------------------------------------ folder syncs

int filesystemSyncs = 0;

// In a folder the user may write but not list, the folder is opened only
// for searching and cannot be synced itself: its file system is.
TEST(FolderSync, AFolderThatMayNotBeListedIsSyncedThroughItsFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to run a child as another user";
  for (const Layout layout : {Layout::Alone, Layout::HardLinked}) {
    TempDir dir;
    const Fixture setup = Prepare(dir, layout);
    for (const std::string& name : dir.List()) ASSERT_EQ(chown(dir.File(name).c_str(), 2000, 2000), 0);
    ASSERT_EQ(chown(dir.path().c_str(), 2000, 2000), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0300), 0);
    const ChildResult child = RunInChild([&] {
      if (setgroups(0, nullptr) != 0 || setgid(2000) != 0 || setuid(2000) != 0) return std::string("no user");
      ReplaceCalls calls = SystemReplaceCalls();
      calls.syncfs = [](int fd) {
        ++filesystemSyncs;
        return syncfs(fd);
      };
      const ScopedReplaceCalls counted(calls);
      const OptimizeOutcome outcome = OptimizeFile(setup.path.c_str());
      return std::to_string(int(outcome.result)) + " " + std::to_string(filesystemSyncs);
    });
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    ASSERT_TRUE(child.Ok()) << DescribeEnd(child);
    // One sync after the rename; after the copy and after its removal in place.
    EXPECT_EQ(child.output, std::to_string(int(OptimizeResult::Rewritten)) +
                                (layout == Layout::Alone ? " 1" : " 2"));
    EXPECT_EQ(U16At(ReadFile(setup.path), 28), 4);
  }
}

// ----------------------------------------- attributes by the real copy step

// An attribute that cannot be written where the file system keeps them is
// reported; one the target kind of file cannot hold at all is passed over.
TEST(CopyAttributes, ReportsALossAndPassesOverWhatCannotBeKept) {
  const auto base = FolderWithAttributes();
  if (!base) GTEST_SKIP() << "no folder here keeps user attributes and ACLs";
  TempDir dir(*base);
  const std::string from = dir.File("from");
  WriteFile(from, kOld);
  const char comment[] = "kept";
  ASSERT_EQ(setxattr(from.c_str(), "user.comment", comment, sizeof comment, 0), 0);
  const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);

  // A descriptor that allows no writing of attributes at all: EBADF, a loss.
  const int pathOnly = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(SystemReplaceCalls().copyAttributes(source, pathOnly), EBADF);
  // A pipe takes no user attributes (EPERM): passed over.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(SystemReplaceCalls().copyAttributes(source, pipeFds[1]), 0);
  // A regular file takes them: copied.
  const std::string to = dir.File("to");
  WriteFile(to, kOld);
  const int target = open(to.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_EQ(SystemReplaceCalls().copyAttributes(source, target), 0);
  char value[16] = {};
  EXPECT_EQ(getxattr(to.c_str(), "user.comment", value, sizeof value), ssize_t(sizeof comment));
  for (const int fd : {source, pathOnly, pipeFds[0], pipeFds[1], target}) close(fd);
}

// ------------------------------------------------------ interrupting signals

void InterruptWhileOverwriting(ReplaceStep step, const char*) {
  if (step == ReplaceStep::Overwriting) raise(SIGINT);
}

// SIGINT during the overwrite waits until the file is whole and its copy
// gone, then ends the process as SIGINT does.
TEST(Interrupts, WaitUntilTheOverwriteIsComplete) {
  TempDir dir;
  const Fixture setup = Prepare(dir, Layout::HardLinked);
  const ChildResult child = RunInChild([&] {
    HoldInterruptsDuringRewrites();
    const ReplaceHooks hooks{InterruptWhileOverwriting};
    const ScopedReplaceHooks hooked(hooks);
    OptimizeFile(setup.path.c_str());
    return std::string("not interrupted");
  });
  EXPECT_EQ(child.signal, SIGINT) << DescribeEnd(child);
  EXPECT_EQ(U16At(ReadFile(setup.path), 28), 4);
  EXPECT_EQ(ReadFile(setup.path), ReadFile(dir.File("link.bmp")));
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"link.bmp", "picture.bmp"}));
}

// A signal the process was started ignoring (SIGHUP under nohup) stays
// ignored; the others are held.
TEST(Interrupts, ASignalIgnoredFromTheStartStaysIgnored) {
  const ChildResult child = RunInChild([] {
    std::signal(SIGHUP, SIG_IGN);
    HoldInterruptsDuringRewrites();
    raise(SIGHUP);
    struct sigaction interrupt {};
    sigaction(SIGINT, nullptr, &interrupt);
    return std::string(interrupt.sa_handler == SIG_DFL || interrupt.sa_handler == SIG_IGN ? "SIGINT not held"
                                                                                          : "survived");
  });
  EXPECT_TRUE(child.Ok()) << DescribeEnd(child);
  EXPECT_EQ(child.output, "survived");
}

// With several files overwritten at once on several threads, the signal
// waits until the last of them is whole.
std::atomic<int> overwritesBegun{0};
std::atomic<bool> interruptSent{false};
thread_local bool countedHere = false;

void InterruptOnceBothOverwrite(ReplaceStep step, const char*) {
  if (step != ReplaceStep::Overwriting || countedHere) return;
  countedHere = true;
  ++overwritesBegun;
  for (int wait = 0; overwritesBegun.load() < 2 && wait < 5000; ++wait) usleep(1000);
  if (!interruptSent.exchange(true)) kill(getpid(), SIGINT);
}

TEST(Interrupts, WaitForEveryOverwriteInFlight) {
  TempDir dir;
  std::vector<std::string> paths;
  for (const char* name : {"a", "b"}) {
    paths.push_back(dir.File(std::string(name) + ".bmp"));
    WriteFile(paths.back(), SourcePicture());
    ASSERT_EQ(link(paths.back().c_str(), dir.File(std::string(name) + "-link.bmp").c_str()), 0);
  }
  const ChildResult child = RunInChild([&] {
    HoldInterruptsDuringRewrites();
    ReplaceCalls calls = SystemReplaceCalls();
    calls.pwrite = [](int fd, const void* data, std::size_t size, off_t offset) {
      return pwrite(fd, data, std::min<std::size_t>(size, 16), offset);
    };
    const ScopedReplaceCalls smallWrites(calls);
    const ReplaceHooks hooks{InterruptOnceBothOverwrite};
    const ScopedReplaceHooks hooked(hooks);
    std::thread other([&] { OptimizeFile(paths[1].c_str()); });
    OptimizeFile(paths[0].c_str());
    other.join();
    return std::string("not interrupted");
  });
  EXPECT_EQ(child.signal, SIGINT) << DescribeEnd(child);
  for (const std::string& path : paths) EXPECT_EQ(U16At(ReadFile(path), 28), 4) << path;
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"a-link.bmp", "a.bmp", "b-link.bmp", "b.bmp"}));
}

}  // namespace
