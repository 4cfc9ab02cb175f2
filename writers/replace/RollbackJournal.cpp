#include "writers/replace/RollbackJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "writers/replace/Interrupts.h"
#include "writers/replace/ReplaceSupport.h"

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr std::string_view kCopyingSuffix = ".copying";
constexpr std::string_view kCompleteSuffix = ".old";

enum class CopyState : std::uint8_t { Absent, NotOurs, Locked, Ours };

// Takes the lock that marks a copy as someone's; false when another open
// file description holds it.
bool LockCopy(const ReplaceCalls& calls, int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return calls.lock(fd, &lock) == 0;
}

// Opens and locks the copy called `name` when it is one of ours and no
// other run holds it.
CopyState OpenCopy(const ReplaceCalls& calls, int folder, const std::string& name, int* fd) {
  *fd = calls.openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (*fd < 0) return errno == ENOENT ? CopyState::Absent : CopyState::NotOurs;
  struct stat info {};
  CopyState state = CopyState::Ours;
  if (calls.fstat(*fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != geteuid())
    state = CopyState::NotOurs;
  else if (!LockCopy(calls, *fd))
    state = CopyState::Locked;
  // The run that held it may have removed it just before letting go.
  else if (calls.fstat(*fd, &info) != 0 || info.st_nlink != 1)
    state = CopyState::Absent;
  if (state != CopyState::Ours) {
    calls.close(*fd);
    *fd = -1;
  }
  return state;
}

}  // namespace

std::string RollbackCopyName(std::string_view fileName, ino_t inode, CopyStage stage) {
  const std::string number = std::to_string(inode);
  const std::string_view suffix = stage == CopyStage::Copying ? kCopyingSuffix : kCompleteSuffix;
  const std::size_t room = kMaxNameLength - 2 - number.size() - suffix.size();
  std::string result;
  result.reserve(kMaxNameLength);
  result.push_back('.');
  result.append(fileName.substr(0, room));
  result.push_back('.');
  result.append(number);
  result.append(suffix);
  return result;
}

bool IsRollbackCopyName(std::string_view fileName) {
  for (const std::string_view suffix : {kCopyingSuffix, kCompleteSuffix}) {
    if (fileName.size() <= suffix.size() || !fileName.ends_with(suffix)) continue;
    const std::string_view rest = fileName.substr(0, fileName.size() - suffix.size());
    const std::size_t dot = rest.rfind('.');
    // "." + at least one character of the name + "." + the inode's digits.
    if (dot == std::string_view::npos || dot < 2 || rest.front() != '.' || dot + 1 == rest.size()) continue;
    const std::string_view digits = rest.substr(dot + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

RecoveryStatus RecoverInterruptedRewrite(int folder, const char* path, bool restore) {
  const ReplaceCalls& calls = CurrentReplaceCalls();
  RecoveryStatus status;
  if (path == nullptr || *path == '\0') return status;
  const bool relative = folder != AT_FDCWD;
  struct stat info {};
  if (calls.fstatat(folder, path, &info, relative ? AT_SYMLINK_NOFOLLOW : 0) != 0 || !S_ISREG(info.st_mode))
    return status;

  // The copy lies beside the file itself, behind any symbolic link.
  std::string resolved = path, folderPath, name;
  struct stat link {};
  if (!relative && calls.fstatat(AT_FDCWD, path, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
    char* real = calls.realpath(path, nullptr);
    if (real == nullptr) return status;
    resolved = real;
    std::free(real);
  }
  int folderFd = -1;
  if (relative) {
    name = path;
    if (OpenFolder(calls, folder, ".", &folderFd) != 0) return status;
  } else {
    SplitPath(resolved, &folderPath, &name);
    if (name.empty() || OpenFolder(calls, AT_FDCWD, folderPath.c_str(), &folderFd) != 0) return status;
  }
  const auto shown = [&](const std::string& copy) {
    return relative || resolved.find('/') == std::string::npos ? copy : folderPath + "/" + copy;
  };

  int fd = -1;
  const std::string copying = RollbackCopyName(name, info.st_ino, CopyStage::Copying);
  CopyState state = restore ? OpenCopy(calls, folderFd, copying, &fd) : CopyState::Absent;
  if (state == CopyState::Ours) {
    // Still being made when its run ended: the file was never touched.
    (void)calls.unlinkat(folderFd, copying.c_str(), 0);
    calls.close(fd);
  }
  const std::string complete = RollbackCopyName(name, info.st_ino, CopyStage::Complete);
  if (state != CopyState::Locked) state = OpenCopy(calls, folderFd, complete, &fd);
  switch (state) {
    case CopyState::Absent:
    case CopyState::NotOurs: break;
    case CopyState::Locked: status.result = RecoveryResult::InUse; break;
    case CopyState::Ours:
      status.copyPath = shown(complete);
      if (!restore) {
        status.result = RecoveryResult::Pending;
        calls.close(fd);
        break;
      }
      status.result = RecoveryResult::Damaged;
      struct stat copy {}, now {};
      const int target = calls.openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
      if (target < 0 || calls.fstat(target, &now) != 0 || calls.fstat(fd, &copy) != 0) {
        status.error = errno;
      } else if (now.st_ino != info.st_ino || now.st_dev != info.st_dev) {
        status = {};  // another file has taken the name since
      } else {
        const InterruptHold hold;
        std::vector<char> buffer(kCopyBuffer);
        const struct timespec times[2] = {copy.st_atim, copy.st_mtim};
        // The copy carries the set-id bits that writing the file drops.
        const mode_t mode = (copy.st_mode & (S_ISUID | S_ISGID)) != 0
                                ? (now.st_mode & 01777) | (copy.st_mode & (S_ISUID | S_ISGID))
                                : 0;
        const int error = OverwriteWith(calls, fd, target, copy.st_size, times, mode, buffer,
                                        ReplaceStep::Restoring, path);
        if (error != 0) {
          status.error = error == kChanged ? EIO : error;
        } else {
          AnnounceReplaceStep(ReplaceStep::Restored, path);
          (void)calls.unlinkat(folderFd, complete.c_str(), 0);
          // Should the removal not reach the disk, the copy comes back and
          // is written back once more: the same bytes.
          (void)SyncFolder(calls, folderFd, target);
          status.result = RecoveryResult::Restored;
          status.copyPath.clear();
        }
      }
      if (target >= 0) calls.close(target);
      calls.close(fd);
      break;
  }
  calls.close(folderFd);
  return status;
}

RollbackCopy::~RollbackCopy() {
  if (fd_ >= 0) calls_.close(fd_);
}

void RollbackCopy::Discard() {
  if (!current_.empty()) (void)calls_.unlinkat(folder_, current_.c_str(), 0);
  current_.clear();
  if (fd_ >= 0) calls_.close(fd_);
  fd_ = -1;
}

int RollbackCopy::Make(int target, const struct stat& old, std::vector<char>& buffer) {
  old_ = old;
  copying_ = RollbackCopyName(name_, old.st_ino, CopyStage::Copying);
  complete_ = RollbackCopyName(name_, old.st_ino, CopyStage::Complete);
  // A copy that a killed run left is gone by now unless another run holds it.
  int stale = -1;
  switch (OpenCopy(calls_, folder_, copying_, &stale)) {
    case CopyState::Ours:
      (void)calls_.unlinkat(folder_, copying_.c_str(), 0);
      calls_.close(stale);
      break;
    case CopyState::Locked: return kInUse;
    case CopyState::Absent:
    case CopyState::NotOurs: break;
  }
  fd_ = calls_.openat(folder_, copying_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
  if (fd_ < 0) return errno == EEXIST ? kInUse : errno;
  current_ = copying_;
  // Another run may take it for a stale copy between its creation and the
  // lock, and remove it: then the name no longer leads here.
  struct stat mine {}, named {};
  if (!LockCopy(calls_, fd_)) {
    current_.clear();
    Discard();
    return kInUse;
  }
  if (calls_.fstat(fd_, &mine) != 0 ||
      calls_.fstatat(folder_, copying_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_ino != named.st_ino) {
    current_.clear();
    Discard();
    return kInUse;
  }
  AnnounceReplaceStep(ReplaceStep::CopyStarted, shown_);

  // All the room first, so that a full disk leaves no partial copy behind.
  int error = 0;
  if (old.st_size > 0 && calls_.fallocate(fd_, 0, 0, old.st_size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EINVAL)
    error = errno;
  if (error == 0) error = CopyBytes(calls_, target, fd_, old.st_size, buffer, ReplaceStep::CopyStarted, shown_);
  const struct timespec times[2] = {old.st_atim, old.st_mtim};
  if (error == 0 && calls_.futimens(fd_, times) != 0) error = errno;
  if (error == 0 && (old.st_mode & (S_ISUID | S_ISGID)) != 0 &&
      calls_.fchmod(fd_, S_IRUSR | S_IWUSR | (old.st_mode & (S_ISUID | S_ISGID))) != 0)
    error = errno;
  if (error == 0 && calls_.fsync(fd_) != 0) error = errno;
  if (error == 0) AnnounceReplaceStep(ReplaceStep::CopyWritten, shown_);
  if (error == 0 &&
      calls_.renameat2(folder_, copying_.c_str(), folder_, complete_.c_str(), RENAME_NOREPLACE) != 0) {
    error = errno;
    struct stat existing {};
    // Where the file system cannot refuse to replace, no other copy may be
    // there to replace.
    if ((error == EINVAL || error == ENOSYS) &&
        calls_.fstatat(folder_, complete_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      error = calls_.renameat(folder_, copying_.c_str(), folder_, complete_.c_str()) == 0 ? 0 : errno;
    else if (error == EEXIST)
      error = kInUse;
  }
  if (error == 0) {
    current_ = complete_;
    AnnounceReplaceStep(ReplaceStep::CopyComplete, shown_);
    error = SyncFolder(calls_, folder_, fd_);
  }
  if (error != 0) Discard();
  return error;
}

int RollbackCopy::PutBack(int target, std::vector<char>& buffer) {
  const struct timespec times[2] = {old_.st_atim, old_.st_mtim};
  const int error = OverwriteWith(calls_, fd_, target, old_.st_size, times, old_.st_mode, buffer,
                                  ReplaceStep::Restoring, shown_);
  return error == kChanged ? EIO : error;
}

int RollbackCopy::Remove() {
  if (calls_.unlinkat(folder_, complete_.c_str(), 0) != 0) return errno;
  current_.clear();
  AnnounceReplaceStep(ReplaceStep::CopyRemoved, shown_);
  return SyncFolder(calls_, folder_, fd_);
}
