#include "writers/replace/SafeReplace.h"

#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "writers/replace/Interrupts.h"
#include "writers/replace/Lease.h"
#include "writers/replace/ReplaceSupport.h"
#include "writers/replace/RollbackJournal.h"

namespace {

constexpr int kNameAttempts = 64;
constexpr std::size_t kRandomLength = 12;
constexpr std::size_t kMaxNameLength = 255;

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".<name>.<random letters>", the name shortened so that the whole stays
// within the longest component a folder can hold. Built by appending only:
// GCC 12 at -O3 warns wrongly (-Wrestrict) about operator+ chains of strings.
std::string TemporaryName(const std::string& name, std::mt19937_64& random) {
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  const std::size_t room = kMaxNameLength - kRandomLength - 2;
  std::string result;
  result.reserve(kMaxNameLength);
  result.push_back('.');
  result.append(name, 0, room);
  result.push_back('.');
  for (std::size_t i = 0; i < kRandomLength; ++i) result.push_back(kLetters[pick(random)]);
  return result;
}

std::mt19937_64 SeededRandom() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

int SystemOpenAt(int folder, const char* name, int flags, mode_t mode) {
  return ::openat(folder, name, flags, mode);
}

// An extended attribute or an ACL that this process may not set, or that the
// file system does not keep, is passed over; any other failure is noted.
struct AttributeErrors {
  error_context context;  // first, so that the library's pointer is ours
  int error;
};

void NoteAttributeError(error_context* context, const char* /*format*/, ...) {
  const int error = errno;
  auto* errors = reinterpret_cast<AttributeErrors*>(context);
  if (error == EPERM || error == EACCES || error == ENOTSUP || error == ENOSYS) return;
  if (errors->error == 0) errors->error = error != 0 ? error : EIO;
}

int SystemCopyAttributes(int from, int to) {
  AttributeErrors errors{{NoteAttributeError, nullptr, nullptr}, 0};
  // The paths only name the files in messages, which NoteAttributeError
  // does not print. ACLs are left to perm_copy_fd, which sets them with the
  // permission bits they imply.
  attr_copy_fd("", from, "", to, nullptr, &errors.context);
  perm_copy_fd("", from, "", to, &errors.context);
  return errors.error;
}


int SystemLock(int fd, struct flock* lock) { return fcntl(fd, F_OFD_SETLK, lock); }

constexpr ReplaceCalls kSystemCalls = {
    .openat = SystemOpenAt,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
    .futimens = ::futimens,
    .linkat = ::linkat,
    .renameat = ::renameat,
    .unlinkat = ::unlinkat,
    .copyAttributes = SystemCopyAttributes,
    .fstatat = ::fstatat,
    .fstat = ::fstat,
    .faccessat = ::faccessat,
    .realpath = ::realpath,
    .fdopen = ::fdopen,
    .close = ::close,
    .renameat2 = ::renameat2,
    .syncfs = ::syncfs,
    .fallocate = ::fallocate,
    .lock = SystemLock,
};

constexpr ReplaceHooks kNoHooks{};

std::atomic<const ReplaceCalls*> currentCalls{&kSystemCalls};
std::atomic<const ReplaceHooks*> currentHooks{&kNoHooks};

// Creates a hidden file beside `name` under a fresh random name.
int CreateHiddenFile(const ReplaceCalls& calls, int folder, const std::string& name, mode_t mode,
                     int* fd, std::string* hiddenName) {
  std::mt19937_64 random = SeededRandom();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    *hiddenName = TemporaryName(name, random);
    *fd = calls.openat(folder, hiddenName->c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (*fd >= 0) return 0;
    const int error = errno;
    if (error != EEXIST) {
      hiddenName->clear();
      return error;
    }
  }
  hiddenName->clear();
  return EEXIST;
}

// A new file in the folder, anonymous where the file system allows it, so
// that nothing is left if the process dies before it is named; else hidden.
int CreateNewFile(const ReplaceCalls& calls, int folder, const std::string& name, mode_t mode,
                  int* fd, std::string* hiddenName) {
  hiddenName->clear();
  *fd = calls.openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (*fd >= 0) return 0;
  const int error = errno;
  // Refusals that mean "no anonymous files here" (EISDIR from kernels that
  // do not know O_TMPFILE, which contains O_DIRECTORY).
  if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) return error;
  return CreateHiddenFile(calls, folder, name, mode, fd, hiddenName);
}

// Gives an anonymous file a name in the folder; EEXIST if the name is taken.
int LinkAnonymousFile(const ReplaceCalls& calls, int fd, int folder, const std::string& name) {
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  if (calls.linkat(AT_FDCWD, procPath, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error != ENOENT) return error;
  // Without /proc the descriptor itself can be linked, given the privilege.
  if (calls.linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return error;
}

// Whether this process can set the file's set-id bits again once writing
// it has dropped them: the superuser can, the owner can for the user bit
// and, when a member of the file's group, for the group bit.
bool CanKeepSetIdBits(const struct stat& info) {
  if ((info.st_mode & (S_ISUID | S_ISGID)) == 0) return true;
  const uid_t user = geteuid();
  if (user == 0) return true;
  if (user != info.st_uid) return false;
  if ((info.st_mode & S_ISGID) == 0 || getegid() == info.st_gid) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(std::size_t(count), 0);
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, info.st_gid) != groups.begin() + got;
}

// A file that was read is still the same file with the same contents after
// a rename, which moves its change time on.
bool SameFileRenamed(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool IsTemporaryName(std::string_view fileName) {
  if (IsRollbackCopyName(fileName)) return true;
  // "." + at least one character of the name + "." + the random letters.
  if (fileName.size() < kRandomLength + 3 || fileName.front() != '.') return false;
  const std::size_t dot = fileName.size() - kRandomLength - 1;
  if (fileName[dot] != '.') return false;
  return std::all_of(fileName.begin() + std::ptrdiff_t(dot) + 1, fileName.end(), IsLetterOrDigit);
}

bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

const ReplaceCalls& SystemReplaceCalls() { return kSystemCalls; }
const ReplaceCalls& CurrentReplaceCalls() { return *currentCalls.load(); }
const ReplaceHooks& CurrentReplaceHooks() { return *currentHooks.load(); }

void AnnounceReplaceStep(ReplaceStep step, const char* path) {
  if (const auto at = CurrentReplaceHooks().at) at(step, path);
}

ScopedReplaceCalls::ScopedReplaceCalls(const ReplaceCalls& calls)
    : previous_(currentCalls.exchange(&calls)) {}
ScopedReplaceCalls::~ScopedReplaceCalls() { currentCalls.store(previous_); }

ScopedReplaceHooks::ScopedReplaceHooks(const ReplaceHooks& hooks)
    : previous_(currentHooks.exchange(&hooks)) {}
ScopedReplaceHooks::~ScopedReplaceHooks() { currentHooks.store(previous_); }

FileReplacement::~FileReplacement() { Abandon(); }

// Finds the target once: its folder opened, its name there, and whether a
// file is there to replace (`info`). Relative to an open folder the path is
// one name and a symbolic link there is refused; a path of the caller's
// leads through a symbolic link to the file it names, unless the path is an
// output, which replaces whatever has its name.
int FileReplacement::ResolveTarget(const ReplaceRequest& request, struct stat* info) {
  const ReplaceCalls& calls = *calls_;
  const bool output = request.sourcePath != nullptr;
  const bool relative = request.folder != AT_FDCWD;
  if (relative && std::strchr(request.path, '/') != nullptr) return EINVAL;
  std::string target = request.path;
  if (calls.fstatat(request.folder, target.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (relative && S_ISLNK(info->st_mode)) return ELOOP;
    if (output) {
      if (!request.overwrite) return EEXIST;
      if (S_ISDIR(info->st_mode)) return EISDIR;
    } else {
      if (S_ISLNK(info->st_mode)) {
        char* resolved = calls.realpath(target.c_str(), nullptr);
        if (resolved == nullptr) return errno;
        target = resolved;
        std::free(resolved);
        if (calls.fstatat(AT_FDCWD, target.c_str(), info, 0) != 0) return errno;
      }
      if (!S_ISREG(info->st_mode)) return S_ISDIR(info->st_mode) ? EISDIR : EINVAL;
      if ((info->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return EACCES;
      if (calls.faccessat(request.folder, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    }
    replaceExisting_ = true;
  } else if (const int error = errno; error != ENOENT) {
    return error;
  } else if (request.read != nullptr && !output) {
    return kChanged;  // the file that was read has gone since
  }

  if (relative) {
    name_ = target;
    return OpenFolder(calls, request.folder, ".", &folderFd_);
  }
  std::string folder;
  SplitPath(target, &folder, &name_);
  if (name_.empty()) return EISDIR;
  return OpenFolder(calls, AT_FDCWD, folder.c_str(), &folderFd_);
}

// Opens the existing target that is replaced, checks it is the file that
// was read and picks the plan: rename when the new file can be given the
// target's owner and group and no hard link would be split, else in place.
int FileReplacement::PrepareExisting(const ReplaceRequest& request, const struct stat& info) {
  const ReplaceCalls& calls = *calls_;
  // The file is looked at again by its name in the folder opened, never
  // through a symbolic link.
  readPath_ = name_;
  readFolder_ = folderFd_;
  readFlags_ = AT_SYMLINK_NOFOLLOW;
  read_ = request.read != nullptr ? *request.read : info;
  checkRead_ = true;
  if (!SameFileState(info, read_)) return kChanged;
  // Only read until the plan is known: opening it for writing would break
  // this process's own read lease.
  targetFd_ = calls.openat(folderFd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (targetFd_ < 0) return errno == EWOULDBLOCK ? kInUse : errno;
  struct stat opened {};
  if (calls.fstat(targetFd_, &opened) != 0) return errno;
  if (!S_ISREG(opened.st_mode) || !SameFileState(opened, info)) return kChanged;
  setMode_ = true;
  mode_ = info.st_mode & 07777;
  plan_ = Plan::Rename;
  return 0;
}

ReplaceStatus FileReplacement::Open(const ReplaceRequest& request) {
  Abandon();
  calls_ = &CurrentReplaceCalls();
  const ReplaceCalls& calls = *calls_;
  const auto fail = [this](int error) {
    Abandon();
    return StatusOf(error);
  };
  if (request.path == nullptr || *request.path == '\0') return fail(ENOENT);
  shown_ = request.path;
  lease_ = request.sourcePath == nullptr ? request.lease : nullptr;
  struct stat info {};
  if (const int error = ResolveTarget(request, &info)) return fail(error);

  plan_ = Plan::NewFile;
  if (request.sourcePath != nullptr) {
    overwrite_ = request.overwrite;
    readPath_ = request.sourcePath;
    readFolder_ = request.sourceFolder;
    readFlags_ = request.sourceFolder == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
    if (request.read != nullptr)
      read_ = *request.read;
    else if (calls.fstatat(readFolder_, readPath_.c_str(), &read_, readFlags_) != 0)
      return fail(errno);
    checkRead_ = true;
    setMode_ = true;
    mode_ = read_.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
  } else if (replaceExisting_) {
    if (const int error = PrepareExisting(request, info)) return fail(error);
  }
  keepTimes_ = request.keepTimes && checkRead_;
  times_[0] = read_.st_atim;
  times_[1] = read_.st_mtim;

  // A file created where there was none takes the usual permissions less
  // the umask; any other stays private until Commit gives it its own.
  const mode_t createMode = setMode_ ? S_IRUSR | S_IWUSR : 0666;
  if (const int error = CreateNewFile(calls, folderFd_, name_, createMode, &newFd_, &temporary_))
    return fail(error);

  if (plan_ == Plan::Rename) {
    // Owner and group go to the new file now, as only the superuser may
    // give a file away and only a member may set a group. Where that is
    // refused, or where a rename would split the file's hard links, the
    // target is rewritten in place and keeps all of it.
    if (info.st_nlink > 1 || calls.fchown(newFd_, info.st_uid, info.st_gid) != 0) plan_ = Plan::InPlace;
    if (plan_ == Plan::InPlace && !CanKeepSetIdBits(info)) {
      Abandon();
      return {ReplaceResult::SetIdBits, 0};
    }
    if (plan_ == Plan::InPlace) {
      if (const int error = OpenForWriting(info)) return fail(error);
    }
    if (plan_ == Plan::InPlace && !temporary_.empty()) {
      // The new contents only pass through this file, which needs no name.
      (void)calls.unlinkat(folderFd_, temporary_.c_str(), 0);
      temporary_.clear();
    }
  }

  stream_ = calls.fdopen(newFd_, "w+b");
  if (stream_ == nullptr) return fail(errno);
  return {};
}

// In place the target is written through a descriptor of its own, under a
// write lease where the read lease was held (given up first, since the open
// would break it; the identity check covers the moment between).
int FileReplacement::OpenForWriting(const struct stat& info) {
  const ReplaceCalls& calls = *calls_;
  if (lease_ != nullptr) lease_->Release();
  const int writable = calls.openat(folderFd_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (writable < 0) return errno == EWOULDBLOCK ? kInUse : errno;
  calls.close(targetFd_);
  targetFd_ = writable;
  struct stat opened {};
  if (calls.fstat(targetFd_, &opened) != 0) return errno;
  if (!SameFileState(opened, info)) return kChanged;
  if (lease_ != nullptr && lease_->MoveToWriter(targetFd_) != 0) lease_ = nullptr;
  return 0;
}

ReplaceStatus FileReplacement::Write(const void* data, std::size_t size) {
  if (stream_ == nullptr) return StatusOf(EBADF);
  if (size == 0) return {};
  errno = 0;
  if (std::fwrite(data, 1, size, stream_) == size) return {};
  const int error = errno;
  return StatusOf(error != 0 ? error : EIO);
}

ReplaceStatus FileReplacement::Commit() {
  if (stream_ == nullptr) return StatusOf(EBADF);
  errno = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    const int error = errno;
    Abandon();
    return StatusOf(error != 0 ? error : EIO);
  }
  int error = 0;
  switch (plan_) {
    case Plan::Rename: error = CommitByRename(); break;
    case Plan::InPlace: error = CommitInPlace(); break;
    case Plan::NewFile: error = CommitNewFile(); break;
    case Plan::None: error = EBADF; break;
  }
  const int damaged = damagedError_;
  if (error == 0)
    Close();
  else
    Abandon();
  if (damaged != 0) return {ReplaceResult::Damaged, damaged};
  return StatusOf(error);
}

int FileReplacement::CheckUnchanged() const {
  AnnounceReplaceStep(ReplaceStep::BeforeCommit, shown_.c_str());
  return CheckStillAsRead();
}

int FileReplacement::CheckStillAsRead() const {
  if (!checkRead_) return 0;
  struct stat now {};
  if (calls_->fstatat(readFolder_, readPath_.c_str(), &now, readFlags_) != 0) {
    const int error = errno;
    return error == ENOENT ? kChanged : error;
  }
  return SameFileState(now, read_) ? 0 : kChanged;
}

int FileReplacement::PrepareNewFile() {
  const ReplaceCalls& calls = *calls_;
  if (plan_ == Plan::Rename) {
    if (const int error = calls.copyAttributes(targetFd_, newFd_)) return error;
  }
  if (setMode_) {
    mode_t mode = mode_;
    // Set-id bits only ever go to a file with the original's owner and group.
    struct stat made {};
    if (calls.fstat(newFd_, &made) != 0) return errno;
    if (plan_ != Plan::Rename || made.st_uid != read_.st_uid || made.st_gid != read_.st_gid)
      mode &= ~mode_t(S_ISUID | S_ISGID);
    if (calls.fchmod(newFd_, mode) != 0) return errno;
  }
  if (keepTimes_ && calls.futimens(newFd_, times_) != 0) return errno;
  if (calls.fsync(newFd_) != 0) return errno;
  return 0;
}

int FileReplacement::NameHidden(std::string* hidden) {
  if (!temporary_.empty()) {
    *hidden = temporary_;
    return 0;
  }
  // An anonymous file cannot be renamed: it gets a hidden name first.
  std::mt19937_64 random = SeededRandom();
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    *hidden = TemporaryName(name_, random);
    error = LinkAnonymousFile(*calls_, newFd_, folderFd_, *hidden);
  }
  if (error == 0) temporary_ = *hidden;  // removed again should the commit fail
  return error;
}

int FileReplacement::CommitNewFile() {
  if (const int error = PrepareNewFile()) return error;
  if (const int error = CheckUnchanged()) return error;
  if (const int error = LinkNewFile()) return error;
  const int error = SyncFolder(*calls_, folderFd_, newFd_);
  // A new name that may not be on the disk is taken back, so that the
  // failure leaves nothing (an output that replaced another stays).
  if (error != 0 && !replaceExisting_) (void)calls_->unlinkat(folderFd_, name_.c_str(), 0);
  return error;
}

int FileReplacement::LinkNewFile() {
  const ReplaceCalls& calls = *calls_;
  // With overwrite, an output that another program made since Open is
  // replaced as one that was there already.
  const bool replace = replaceExisting_ || overwrite_;
  if (temporary_.empty() && !replace) return LinkAnonymousFile(calls, newFd_, folderFd_, name_);
  if (replace) {
    std::string hidden;
    if (const int error = NameHidden(&hidden)) return error;
    if (calls.renameat(folderFd_, hidden.c_str(), folderFd_, name_.c_str()) != 0) return errno;
    temporary_.clear();
    return 0;
  }
  // A link fails where the name is taken, where a rename would replace it.
  if (calls.linkat(folderFd_, temporary_.c_str(), folderFd_, name_.c_str(), 0) != 0) return errno;
  (void)calls.unlinkat(folderFd_, temporary_.c_str(), 0);
  temporary_.clear();
  return 0;
}

int FileReplacement::CommitByRename() {
  const ReplaceCalls& calls = *calls_;
  if (const int error = PrepareNewFile()) return error;
  if (const int error = CheckUnchanged()) return error;
  // Another program is opening the file to write it: its write is to land
  // in the file as it is.
  if (lease_ != nullptr && !lease_->KeepThroughBreaks()) return kChanged;
  std::string hidden;
  if (const int error = NameHidden(&hidden)) return error;

  // Exchanged, the file that was under the name comes out under the hidden
  // one: it must be the file read. If another program put its own there
  // after the last check, it goes back at once.
  if (calls.renameat2(folderFd_, hidden.c_str(), folderFd_, name_.c_str(), RENAME_EXCHANGE) == 0) {
    struct stat out {};
    int error = 0;
    if (calls.fstatat(folderFd_, hidden.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0)
      error = errno;
    else if (!SameFileRenamed(out, read_))
      error = kChanged;
    if (error == 0) error = SyncFolder(calls, folderFd_, newFd_);
    if (error != 0) {
      // The hidden name then holds the new file, which Abandon removes.
      if (calls.renameat2(folderFd_, hidden.c_str(), folderFd_, name_.c_str(), RENAME_EXCHANGE) != 0)
        temporary_.clear();  // the new file stays in place; the old one under the hidden name
      return error;
    }
    // The old file goes; should that not reach the disk, it comes back
    // under the hidden name, which nothing takes for a picture.
    (void)calls.unlinkat(folderFd_, hidden.c_str(), 0);
    temporary_.clear();
    return 0;
  }
  const int error = errno;
  if (error == ENOENT) return kChanged;  // the file read has gone
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
  // The file system cannot exchange: a rename over the target, after one
  // more look at it.
  if (const int changed = CheckStillAsRead()) return changed;
  if (calls.renameat(folderFd_, hidden.c_str(), folderFd_, name_.c_str()) != 0) return errno;
  temporary_.clear();
  return SyncFolder(calls, folderFd_, newFd_);
}

int FileReplacement::CommitInPlace() {
  const ReplaceCalls& calls = *calls_;
  if (const int error = CheckUnchanged()) return error;
  struct stat old {}, made {};
  if (calls.fstat(targetFd_, &old) != 0 || calls.fstat(newFd_, &made) != 0) return errno;

  // First a complete copy of the old bytes, on the disk under its name.
  std::vector<char> buffer(kCopyBuffer);
  RollbackCopy copy(calls, folderFd_, name_, shown_.c_str());
  // The access time to keep is the one from before this process read it.
  struct stat before = old;
  before.st_atim = read_.st_atim;
  if (const int error = copy.Make(targetFd_, before, buffer)) return error;
  AnnounceReplaceStep(ReplaceStep::AfterBackup, shown_.c_str());
  // Copying a large file takes a while: another program's write in the
  // meantime would be lost under the new bytes, and would have made the copy
  // a mixture, so the file must still be as it was read and as copied.
  struct stat now {};
  int error = CheckStillAsRead();
  if (error == 0 && calls.fstat(targetFd_, &now) != 0) error = errno;
  if (error == 0 && !SameFileState(now, old)) error = kChanged;
  // Another program is opening the file: it gets it as it is. Once the
  // overwrite has begun, it waits until the file is whole again.
  if (error == 0 && lease_ != nullptr && !lease_->KeepThroughBreaks()) error = kChanged;
  if (error != 0) {
    (void)copy.Remove();
    return error;
  }

  // From the first byte written until the file is whole again, an
  // interrupting signal waits.
  const InterruptHold hold;
  error = OverwriteWith(calls, newFd_, targetFd_, made.st_size, keepTimes_ ? times_ : nullptr, mode_, buffer,
                        ReplaceStep::Overwriting, shown_.c_str());
  if (error == 0) {
    AnnounceReplaceStep(ReplaceStep::Overwritten, shown_.c_str());
    // Should the copy's removal not reach the disk, a crash would bring it
    // back and the next run would write the old bytes back: so they go back
    // now, and the rewrite counts as failed.
    error = copy.Remove();
    if (error == 0) return 0;
  }
  if (error == kChanged) error = EIO;
  if (copy.PutBack(targetFd_, buffer) != 0) {
    damagedError_ = error;  // the copy stays: it holds the one complete version
    return error;
  }
  (void)copy.Remove();
  return error;
}

void FileReplacement::Abandon() {
  if (!temporary_.empty() && folderFd_ >= 0 && calls_ != nullptr)
    (void)calls_->unlinkat(folderFd_, temporary_.c_str(), 0);
  temporary_.clear();
  Close();
}

void FileReplacement::Close() {
  // The lease goes before the descriptor it may be on.
  if (lease_ != nullptr) lease_->Release();
  lease_ = nullptr;
  if (stream_ != nullptr)
    std::fclose(stream_);  // the contents are synced or abandoned by now
  else if (newFd_ >= 0)
    calls_->close(newFd_);
  stream_ = nullptr;
  newFd_ = -1;
  if (targetFd_ >= 0) calls_->close(targetFd_);
  targetFd_ = -1;
  if (folderFd_ >= 0) calls_->close(folderFd_);
  folderFd_ = -1;
  shown_.clear();
  name_.clear();
  readPath_.clear();
  readFolder_ = AT_FDCWD;
  readFlags_ = 0;
  checkRead_ = replaceExisting_ = overwrite_ = setMode_ = keepTimes_ = false;
  plan_ = Plan::None;
  damagedError_ = 0;
}
