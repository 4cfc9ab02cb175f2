#include "writers/SafeReplace.h"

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

namespace {

// Helpers here return 0 for success or the errno of the call that failed,
// read right where it failed. kChanged stands for "the file read changed".
constexpr int kChanged = -1;

constexpr int kNameAttempts = 64;
constexpr std::size_t kRandomLength = 12;
constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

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

constexpr ReplaceCalls kSystemCalls = {
    SystemOpenAt, ::pread,    ::pwrite, ::ftruncate, ::fsync,   ::fchown, ::fchmod, ::futimens,
    ::linkat,     ::renameat, ::unlinkat, SystemCopyAttributes, nullptr,  nullptr, nullptr,
};

std::atomic<const ReplaceCalls*> currentCalls{&kSystemCalls};

// The folder part of a path ("." for a bare name) and the last component.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *folder = ".";
    *name = path;
  } else {
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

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

// Copies `size` bytes from the start of one file to the start of another.
int CopyBytes(const ReplaceCalls& calls, int from, int to, off_t size, std::vector<char>& buffer) {
  for (off_t done = 0; done < size;) {
    const auto chunk = std::size_t(std::min<off_t>(size - done, off_t(buffer.size())));
    const ssize_t got = calls.pread(from, buffer.data(), chunk, done);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return error;
    }
    if (got == 0) return EIO;  // the file is shorter than it was
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = calls.pwrite(to, buffer.data() + put, std::size_t(got - put), done + put);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        return error;
      }
      if (n == 0) return EIO;
      put += n;
    }
    done += got;
  }
  return 0;
}

// Writes `size` bytes of `from` into `to` from its start, cuts `to` there,
// sets its times when given and syncs it.
int OverwriteWith(const ReplaceCalls& calls, int from, int to, off_t size,
                  const struct timespec* times, std::vector<char>& buffer) {
  if (const int error = CopyBytes(calls, from, to, size, buffer)) return error;
  if (calls.ftruncate(to, size) != 0) return errno;
  if (times != nullptr && calls.futimens(to, times) != 0) return errno;
  if (calls.fsync(to) != 0) return errno;
  return 0;
}

// A folder's entries reach the disk with the folder. The caller's result
// does not depend on it: the names are right whether or not this succeeds.
void SyncFolder(const ReplaceCalls& calls, int folder) { (void)calls.fsync(folder); }

ReplaceStatus StatusOf(int error) {
  if (error == 0) return {};
  if (error == kChanged) return {ReplaceResult::Changed, 0};
  return {ReplaceResult::Failed, error};
}

}  // namespace

bool IsTemporaryName(std::string_view fileName) {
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

ScopedReplaceCalls::ScopedReplaceCalls(const ReplaceCalls& calls)
    : previous_(currentCalls.exchange(&calls)) {}
ScopedReplaceCalls::~ScopedReplaceCalls() { currentCalls.store(previous_); }

FileReplacement::~FileReplacement() { Abandon(); }

ReplaceStatus FileReplacement::Open(const ReplaceRequest& request) {
  Abandon();
  calls_ = &CurrentReplaceCalls();
  const ReplaceCalls& calls = *calls_;
  const auto fail = [this](int error) {
    Abandon();
    return StatusOf(error);
  };
  if (request.path == nullptr || *request.path == '\0') return fail(ENOENT);
  const bool output = request.sourcePath != nullptr;
  // Relative to an open folder the path is one name, and no symbolic link
  // there is ever followed.
  const bool relative = request.folder != AT_FDCWD;
  if (relative && std::strchr(request.path, '/') != nullptr) return fail(EINVAL);
  target_ = request.path;

  struct stat info {};
  if (fstatat(request.folder, target_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (relative && S_ISLNK(info.st_mode)) return fail(ELOOP);
    if (output) {
      if (!request.overwrite) return fail(EEXIST);
      if (S_ISDIR(info.st_mode)) return fail(EISDIR);
    } else {
      if (S_ISLNK(info.st_mode)) {
        char* resolved = realpath(target_.c_str(), nullptr);
        if (resolved == nullptr) return fail(errno);
        target_ = resolved;
        std::free(resolved);
        if (stat(target_.c_str(), &info) != 0) return fail(errno);
      }
      if (!S_ISREG(info.st_mode)) return fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
      if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return fail(EACCES);
      if (faccessat(request.folder, target_.c_str(), W_OK, AT_EACCESS) != 0) return fail(errno);
    }
    targetExists_ = true;
    replaceExisting_ = true;
  } else if (const int error = errno; error != ENOENT) {
    return fail(error);
  } else if (request.read != nullptr && !output) {
    return fail(kChanged);  // the file that was read has gone since
  }
  // An output that overwrite allows to replace is replaced even when it
  // appears only after this look (another run writing the same output).
  if (output && request.overwrite) replaceExisting_ = true;

  if (relative) {
    name_ = target_;
    folderFd_ = fcntl(request.folder, F_DUPFD_CLOEXEC, 0);
  } else {
    std::string folder;
    SplitPath(target_, &folder, &name_);
    if (name_.empty()) return fail(EISDIR);
    folderFd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder we may search and write but not list still takes new files;
    // only syncing it needs the descriptor to be readable.
    if (folderFd_ < 0 && errno == EACCES) folderFd_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (folderFd_ < 0) return fail(errno);

  if (output) {
    readPath_ = request.sourcePath;
    readFolder_ = request.sourceFolder;
    readFlags_ = request.sourceFolder == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
    if (request.read != nullptr)
      read_ = *request.read;
    else if (fstatat(readFolder_, readPath_.c_str(), &read_, readFlags_) != 0)
      return fail(errno);
    checkRead_ = true;
    setMode_ = true;
    mode_ = read_.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
  } else if (targetExists_) {
    // The file is looked at again by its name in the folder opened, never
    // through a symbolic link.
    readPath_ = name_;
    readFolder_ = folderFd_;
    readFlags_ = AT_SYMLINK_NOFOLLOW;
    read_ = request.read != nullptr ? *request.read : info;
    checkRead_ = true;
    if (!SameFileState(info, read_)) return fail(kChanged);
    targetFd_ = calls.openat(folderFd_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (targetFd_ < 0) return fail(errno);
    struct stat opened {};
    if (fstat(targetFd_, &opened) != 0) return fail(errno);
    if (!S_ISREG(opened.st_mode) || !SameFileState(opened, info)) return fail(kChanged);
    setMode_ = true;
    mode_ = info.st_mode & 07777;
  }
  keepTimes_ = request.keepTimes && checkRead_;
  times_[0] = read_.st_atim;
  times_[1] = read_.st_mtim;

  // A file created where there was none takes the usual permissions less
  // the umask; any other stays private until Commit gives it its own.
  const mode_t createMode = setMode_ ? S_IRUSR | S_IWUSR : 0666;
  if (const int error = CreateNewFile(calls, folderFd_, name_, createMode, &newFd_, &temporary_))
    return fail(error);

  if (targetFd_ >= 0) {
    // Owner and group go to the new file now, as only the superuser may
    // give a file away and only a member may set a group. Where that is
    // refused, or where a rename would split the file's hard links, the
    // target is rewritten in place and keeps all of it.
    inPlace_ = info.st_nlink > 1 || calls.fchown(newFd_, info.st_uid, info.st_gid) != 0;
    if (inPlace_ && !temporary_.empty()) {
      // The new contents only pass through this file, which needs no name.
      (void)calls.unlinkat(folderFd_, temporary_.c_str(), 0);
      temporary_.clear();
    }
  }

  stream_ = fdopen(newFd_, "w+b");
  if (stream_ == nullptr) return fail(errno);
  return {};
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
  const ReplaceStatus status = inPlace_ ? CommitInPlace() : CommitByLink();
  if (status.ok())
    Close();
  else
    Abandon();
  return status;
}

int FileReplacement::CheckUnchanged() const {
  if (calls_->beforeCommit != nullptr) calls_->beforeCommit(target_.c_str());
  return CheckStillAsRead();
}

int FileReplacement::CheckStillAsRead() const {
  if (!checkRead_) return 0;
  struct stat now {};
  if (fstatat(readFolder_, readPath_.c_str(), &now, readFlags_) != 0) {
    const int error = errno;
    return error == ENOENT ? kChanged : error;
  }
  return SameFileState(now, read_) ? 0 : kChanged;
}

ReplaceStatus FileReplacement::CommitByLink() {
  const ReplaceCalls& calls = *calls_;
  if (targetFd_ >= 0) {
    if (const int error = calls.copyAttributes(targetFd_, newFd_)) return StatusOf(error);
  }
  if (setMode_) {
    mode_t mode = mode_;
    // Set-id bits only ever go to a file with the original's owner and group.
    struct stat made {};
    if (fstat(newFd_, &made) != 0) return StatusOf(errno);
    if (targetFd_ < 0 || made.st_uid != read_.st_uid || made.st_gid != read_.st_gid)
      mode &= ~mode_t(S_ISUID | S_ISGID);
    if (calls.fchmod(newFd_, mode) != 0) return StatusOf(errno);
  }
  if (keepTimes_ && calls.futimens(newFd_, times_) != 0) return StatusOf(errno);
  if (calls.fsync(newFd_) != 0) return StatusOf(errno);
  if (const int error = CheckUnchanged()) return StatusOf(error);
  if (const int error = LinkNewFile(replaceExisting_)) return StatusOf(error);
  SyncFolder(calls, folderFd_);
  return {};
}

int FileReplacement::LinkNewFile(bool replace) {
  const ReplaceCalls& calls = *calls_;
  if (temporary_.empty() && !replace) return LinkAnonymousFile(calls, newFd_, folderFd_, name_);
  if (temporary_.empty()) {
    // An anonymous file cannot be renamed: it gets a hidden name first.
    std::mt19937_64 random = SeededRandom();
    std::string hidden;
    int error = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
      hidden = TemporaryName(name_, random);
      error = LinkAnonymousFile(calls, newFd_, folderFd_, hidden);
    }
    if (error != 0) return error;
    if (calls.renameat(folderFd_, hidden.c_str(), folderFd_, name_.c_str()) != 0) {
      error = errno;
      (void)calls.unlinkat(folderFd_, hidden.c_str(), 0);
      return error;
    }
    return 0;
  }
  if (replace) {
    if (calls.renameat(folderFd_, temporary_.c_str(), folderFd_, name_.c_str()) != 0) return errno;
    temporary_.clear();
    return 0;
  }
  // A link fails where the name is taken, where a rename would replace it.
  if (calls.linkat(folderFd_, temporary_.c_str(), folderFd_, name_.c_str(), 0) != 0) return errno;
  (void)calls.unlinkat(folderFd_, temporary_.c_str(), 0);
  temporary_.clear();
  return 0;
}

ReplaceStatus FileReplacement::CommitInPlace() {
  const ReplaceCalls& calls = *calls_;
  std::vector<char> buffer(kCopyBuffer);
  if (const int error = CheckUnchanged()) return StatusOf(error);
  struct stat old {}, made {};
  if (fstat(targetFd_, &old) != 0 || fstat(newFd_, &made) != 0) return StatusOf(errno);

  // First a complete copy of the old bytes, on the disk under its name.
  int copyFd = -1;
  std::string copyName;
  int error = CreateHiddenFile(calls, folderFd_, name_, S_IRUSR | S_IWUSR, &copyFd, &copyName);
  if (error != 0) return StatusOf(error);
  error = CopyBytes(calls, targetFd_, copyFd, old.st_size, buffer);
  if (error == 0 && calls.fsync(copyFd) != 0) error = errno;
  if (error == 0) SyncFolder(calls, folderFd_);
  // Copying a large file takes a while: another program's write in the
  // meantime would be lost under the new bytes, and would have made the copy
  // a mixture, so the file must still be as it was read and as copied.
  if (error == 0) {
    if (calls.afterBackup != nullptr) calls.afterBackup(target_.c_str());
    struct stat now {};
    error = CheckStillAsRead();
    if (error == 0 && fstat(targetFd_, &now) != 0) error = errno;
    if (error == 0 && !SameFileState(now, old)) error = kChanged;
  }

  if (error == 0) {
    error = OverwriteWith(calls, newFd_, targetFd_, made.st_size, keepTimes_ ? times_ : nullptr, buffer);
    if (error != 0) {
      const struct timespec oldTimes[2] = {old.st_atim, old.st_mtim};
      // Where even that fails the copy stays: it holds the only complete
      // version of the file.
      if (OverwriteWith(calls, copyFd, targetFd_, old.st_size, oldTimes, buffer) != 0) {
        close(copyFd);
        return StatusOf(error);
      }
    }
  }
  close(copyFd);
  (void)calls.unlinkat(folderFd_, copyName.c_str(), 0);
  SyncFolder(calls, folderFd_);
  return StatusOf(error);
}

void FileReplacement::Abandon() {
  if (!temporary_.empty() && folderFd_ >= 0 && calls_ != nullptr)
    (void)calls_->unlinkat(folderFd_, temporary_.c_str(), 0);
  temporary_.clear();
  Close();
}

void FileReplacement::Close() {
  if (stream_ != nullptr)
    std::fclose(stream_);  // the contents are synced or abandoned by now
  else if (newFd_ >= 0)
    close(newFd_);
  stream_ = nullptr;
  newFd_ = -1;
  if (targetFd_ >= 0) close(targetFd_);
  targetFd_ = -1;
  if (folderFd_ >= 0) close(folderFd_);
  folderFd_ = -1;
  target_.clear();
  name_.clear();
  readPath_.clear();
  readFolder_ = AT_FDCWD;
  readFlags_ = 0;
  checkRead_ = targetExists_ = replaceExisting_ = inPlace_ = setMode_ = keepTimes_ = false;
}
