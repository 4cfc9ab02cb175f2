#include "writers/SafeReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace {

constexpr int kNameAttempts = 64;
constexpr std::size_t kRandomLength = 12;
constexpr std::size_t kMaxNameLength = 255;

// The folder part of a path with its trailing slash ("" for a bare name),
// and the last component.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = path;
  } else {
    *folder = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
  }
}

// ".<name>.<random letters>", the name shortened so that the whole stays
// within the longest component a folder can hold.
std::string TemporaryName(const std::string& name, std::random_device& random) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  const std::size_t room = kMaxNameLength - kRandomLength - 2;
  std::string result = "." + name.substr(0, room) + ".";
  for (std::size_t i = 0; i < kRandomLength; ++i) result += kLetters[pick(random)];
  return result;
}

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is already done; a folder that cannot be synced changes nothing
  // about the result, the new contents are in place either way.
  (void)fsync(fd);
  close(fd);
}

}  // namespace

FileReplacement::~FileReplacement() { Abandon(); }

bool FileReplacement::Open(const char* path) {
  Abandon();
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return false;
  }
  target_ = path;
  struct stat info;
  if (lstat(path, &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      char* resolved = realpath(path, nullptr);
      if (resolved == nullptr) return false;
      target_ = resolved;
      std::free(resolved);
      if (stat(target_.c_str(), &info) != 0) return false;
    }
    if (!S_ISREG(info.st_mode)) {
      errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
      return false;
    }
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      errno = EACCES;
      return false;
    }
    if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return false;
    targetExists_ = true;
    mode_ = info.st_mode & 07777;
    owner_ = info.st_uid;
    group_ = info.st_gid;
  } else if (errno == ENOENT) {
    targetExists_ = false;
  } else {
    return false;
  }

  std::string folder, name;
  SplitPath(target_, &folder, &name);
  if (name.empty()) {
    errno = EISDIR;
    return false;
  }
  // A new file takes the usual permissions less the umask; the fresh file of
  // an existing target is private until Commit gives it the target's bits.
  const mode_t createMode = targetExists_ ? S_IRUSR | S_IWUSR : 0666;
  std::random_device random;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    temporary_ = folder + TemporaryName(name, random);
    fd = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    temporary_.clear();
    return false;
  }
  stream_ = fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temporary_.c_str());
    temporary_.clear();
    errno = error;
    return false;
  }
  return true;
}

bool FileReplacement::Write(const void* data, std::size_t size) {
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  if (size == 0) return true;
  return std::fwrite(data, 1, size, stream_) == size;
}

bool FileReplacement::Commit() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  errno = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) {
    if (errno == 0) errno = EIO;
    Abandon();
    return false;
  }
  const int fd = fileno(stream_);
  if (targetExists_) {
    // Owner and group first: changing them may clear the set-id bits, which
    // fchmod then restores. Only the superuser may give a file away, and only
    // a member may set a group, so a refusal here keeps the process's own.
    if (fchown(fd, owner_, group_) != 0 && errno == EPERM) (void)fchown(fd, uid_t(-1), group_);
    if (fchmod(fd, mode_) != 0) {
      Abandon();
      return false;
    }
  }
  if (fsync(fd) != 0) {
    Abandon();
    return false;
  }
  std::FILE* stream = stream_;
  stream_ = nullptr;
  if (std::fclose(stream) != 0) {
    Abandon();
    return false;
  }
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    Abandon();
    return false;
  }
  temporary_.clear();
  std::string folder, name;
  SplitPath(target_, &folder, &name);
  SyncFolder(folder);
  return true;
}

void FileReplacement::Abandon() {
  const int error = errno;
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
  errno = error;
}
