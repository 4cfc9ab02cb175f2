// Replacing a file's contents so that it never holds a half-written state and
// stays the user's file: same name, permission bits, owner, group, extended
// attributes, ACLs and, when asked, times.
//
// The new contents go to an anonymous file (O_TMPFILE) in the target's own
// folder; where the file system has none, to a hidden file created
// exclusively under an unpredictable name (".<name>.<12 letters or digits>",
// see IsTemporaryName). Commit then takes one of two ways:
//
//  - Rename, when that keeps everything (one link, owner and group that this
//    process can give the new file): the new file gets the target's extended
//    attributes, ACL and permission bits, is flushed to the disk, and is
//    renamed over the target, which is atomic within one file system.
//  - In place, otherwise (several hard links, or another owner or a group we
//    cannot set): a complete, synced copy of the old bytes is made beside the
//    target under a hidden name of the same form, the new bytes are written
//    into the target itself and synced, and the copy is removed. If writing
//    fails, the old bytes are put back from the copy. The file keeps its
//    inode, so its links, owner, group, attributes and ACL.
//
// Just before either way touches the target, the file that was read is
// compared with what it was when it was read (device, inode, size,
// modification and change times); if another program changed it meanwhile,
// nothing is written and the result says so.
//
// A replacement can also create a new file beside nothing: a BMP written to
// an output path while the source it came from is only read.
//
// This is the one place in the library that uses POSIX calls. They all go
// through one table (ReplaceCalls), so that tests can make any of them fail.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// True for the name (last path component, no folder) of a hidden file that
// a replacement makes beside its target: "." + the target's name (shortened
// to fit) + "." + 12 letters or digits. Such a file is left only by a process
// that was killed while replacing.
bool IsTemporaryName(std::string_view fileName);

// Whether two states of a path describe the same file with the same
// contents, as far as device, inode, size and the modification and change
// times tell. Access times are not compared: reading changes them.
bool SameFileState(const struct stat& a, const struct stat& b);

enum class ReplaceResult : std::uint8_t {
  Done,     // the new contents are in place (Open: ready to be written)
  Failed,   // error tells why (0 when a writer refused the picture); the
            // target keeps its old bytes
  Changed,  // the file read changed since it was read; nothing was written
};

struct ReplaceStatus {
  ReplaceResult result = ReplaceResult::Done;
  int error = 0;  // errno of the call that failed
  bool ok() const { return result == ReplaceResult::Done; }
};

struct ReplaceRequest {
  // The file whose contents are replaced; a symbolic link is followed and
  // stays. A path that does not exist yet is created with the usual
  // permissions. With sourcePath, the new file to create instead.
  const char* path = nullptr;
  // Set to write the new contents to `path` as a file of their own, the
  // source being only read: the new file takes the source's permission bits
  // less any set-id bits, and an existing file at `path` is kept (EEXIST)
  // unless overwrite is set.
  const char* sourcePath = nullptr;
  bool overwrite = false;
  // The file read (`sourcePath`, or `path` itself) as it was when it was
  // read. If it no longer matches when the replacement opens or commits, the
  // result is Changed. Without it, the target as found by Open is the
  // reference.
  const struct stat* read = nullptr;
  // Give the new contents the access and modification times of `read` (or
  // of the target as found by Open).
  bool keepTimes = false;
  // The open folders that `path` and `sourcePath` are relative to, as openat
  // takes them. Unless one is AT_FDCWD, its path is a single name in it that
  // is never followed if it is a symbolic link: a symbolic link at `path` is
  // refused with ELOOP (with or without overwrite), and `sourcePath` is
  // checked as the link itself. The caller keeps them open until the
  // replacement is committed or abandoned.
  int folder = AT_FDCWD;
  int sourceFolder = AT_FDCWD;
};

// The system calls of a replacement, and two moments at which a test may act.
// Every entry returns as the call it stands for does and sets errno.
struct ReplaceCalls {
  int (*openat)(int folder, const char* name, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* data, std::size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t offset);
  int (*ftruncate)(int fd, off_t length);
  int (*fsync)(int fd);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
  int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
  int (*unlinkat)(int folder, const char* name, int flags);
  // Copies the extended attributes and the ACL of one open file to another;
  // 0, or the errno of a failure that loses data (attributes the process may
  // not set, and ACLs where the file system has none, are passed over).
  int (*copyAttributes)(int from, int to);
  // Null, or called with the path that was read once it has been read...
  void (*afterRead)(const char* path);
  // ...and with the target's path once the new contents are complete, just
  // before the file read is checked and the target is replaced...
  void (*beforeCommit)(const char* path);
  // ...and, where the target is rewritten in place, once the copy of its old
  // bytes is on the disk, just before it is checked for the last time and
  // overwritten.
  void (*afterBackup)(const char* path);
};

// The real calls.
const ReplaceCalls& SystemReplaceCalls();
// The calls in use: the real ones unless a test installed others.
const ReplaceCalls& CurrentReplaceCalls();

// Installs another table for the whole process for as long as it lives.
// For tests, which install it before starting any replacement.
class ScopedReplaceCalls {
 public:
  explicit ScopedReplaceCalls(const ReplaceCalls& calls);
  ~ScopedReplaceCalls();
  ScopedReplaceCalls(const ScopedReplaceCalls&) = delete;
  ScopedReplaceCalls& operator=(const ScopedReplaceCalls&) = delete;

 private:
  const ReplaceCalls* previous_;
};

class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // abandons a replacement that was not committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Prepares the replacement. Fails, having created nothing, when the target
  // is not a regular file, may not be written by this process, has no write
  // permission bit at all (so it counts as read-only even for the superuser),
  // when an output exists and may not be overwritten (EEXIST), or when no
  // new file can be made in the folder. Changed when `read` no longer
  // matches.
  ReplaceStatus Open(const ReplaceRequest& request);
  ReplaceStatus Open(const char* path) { return Open(ReplaceRequest{.path = path}); }

  // The stream the new contents are written to; null unless Open succeeded.
  std::FILE* Stream() const { return stream_; }

  // Writes `size` bytes to the stream.
  ReplaceStatus Write(const void* data, std::size_t size);

  // Puts the new contents in place (see the top of this file). Done once
  // they are on the disk under the target's name; otherwise the target keeps
  // its old bytes and the replacement's own files are gone. (One exception:
  // when the in-place way cannot write the old bytes back, its copy of them
  // is kept beside the target, as the one complete version left.)
  ReplaceStatus Commit();

  // Closes and removes the new file, leaving the target as it was.
  void Abandon();

  // Whether Commit will write into the target rather than rename over it.
  bool InPlace() const { return inPlace_; }

 private:
  ReplaceStatus CommitByLink();
  ReplaceStatus CommitInPlace();
  int CheckUnchanged() const;    // calls beforeCommit first
  int CheckStillAsRead() const;  // 0, kChanged, or the errno of a failed stat
  int LinkNewFile(bool replace);
  void Close();

  const ReplaceCalls* calls_ = nullptr;
  std::FILE* stream_ = nullptr;
  int newFd_ = -1;         // the new contents; owned by stream_
  int folderFd_ = -1;      // the target's folder
  int targetFd_ = -1;      // the existing target, when it is replaced
  std::string target_;     // the path replaced or created, links resolved
  std::string name_;       // its last component
  std::string temporary_;  // name of a named new file in the folder, if any
  std::string readPath_;   // the file read, checked before the commit...
  int readFolder_ = AT_FDCWD;  // ...relative to this folder...
  int readFlags_ = 0;          // ...with these fstatat flags
  struct stat read_ {};    // that file as it was read
  bool checkRead_ = false;
  bool targetExists_ = false;
  bool replaceExisting_ = false;  // an existing target may be replaced
  bool inPlace_ = false;
  bool setMode_ = false;
  mode_t mode_ = 0;
  bool keepTimes_ = false;
  struct timespec times_[2] = {};
};
