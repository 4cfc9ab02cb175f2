// Replacing a file's contents so that it never holds a half-written state and
// stays the user's file: same name, permission bits, owner, group, extended
// attributes, ACLs and, when asked, times.
//
// The new contents go to an anonymous file (O_TMPFILE) in the target's own
// folder; where the file system has none, to a hidden file created
// exclusively under an unpredictable name (".<name>.<12 letters or digits>",
// see IsTemporaryName). Open resolves the target once and picks one of three
// plans, which Commit then carries out:
//
//  - Rename, when that keeps everything (one link, owner and group that this
//    process can give the new file): the new file gets the target's extended
//    attributes, ACL and permission bits, is flushed to the disk, and is
//    exchanged with the target (renameat2 with RENAME_EXCHANGE), which is
//    atomic within one file system. What comes out under the hidden name must
//    be the file that was read; if another program put a file of its own
//    there meanwhile, the two are exchanged back and nothing is lost. Where
//    the file system cannot exchange, the new file is renamed over the target.
//  - In place, otherwise (several hard links, or another owner or a group we
//    cannot set): the old bytes first go to a rollback copy beside the target
//    (see RollbackJournal.h), synced and marked complete before the first
//    byte of the target changes; then the new bytes are written into the
//    target itself and synced, and the copy is removed. If writing fails, the
//    old bytes and times are put back from the copy; a run killed meanwhile
//    leaves the complete copy, which the next run on the file writes back
//    (RecoverInterruptedRewrite). The file keeps its inode, so its links,
//    owner, group, attributes and ACL; set-id bits, which the system drops
//    when the file is written, are set again, and a file whose set-id bits
//    this process could not set again is left alone (SetIdBits).
//  - New file, for a path that does not exist yet or for an output written
//    beside its source, which is only read.
//
// Just before either way touches the target, the file that was read is
// compared with what it was when it was read (device, inode, size,
// modification and change times); if another program changed it meanwhile,
// nothing is written and the result says so.
//
// Every system call of a replacement goes through one table (ReplaceCalls),
// so that tests can make any of them fail, and the moments between them are
// announced to a hook (ReplaceHooks), so that tests can act there.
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

class FileLease;

// True for the name (last path component, no folder) of a hidden file that
// a replacement makes beside its target: "." + the target's name (shortened
// to fit) + "." + 12 letters or digits for new contents, or + "." + the
// target's inode + ".copying" or ".old" for a rollback copy. Such a file is
// left only by a process that was killed while replacing.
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
  Damaged,  // in place: writing failed and so did putting the old bytes
            // back; the rollback copy beside the target holds them
  InUse,    // another run is rewriting the file in place; nothing was written
  SetIdBits,  // in place, the file's set-id bits would be lost: the system
              // drops them when the file is written and this process could
              // not set them again; nothing was written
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
  // A read lease held on the file replaced (not on an output's source), or
  // null. An in-place rewrite turns it into a write lease on its own
  // descriptor. Should another program ask for the file before the new
  // contents go in, the replacement is abandoned (Changed); once an
  // overwrite has begun it is finished first. Given up at the end.
  FileLease* lease = nullptr;
};

// The system calls of a replacement. Every entry returns as the call it
// stands for does and sets errno.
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
  int (*fstatat)(int folder, const char* name, struct stat* info, int flags);
  int (*fstat)(int fd, struct stat* info);
  int (*faccessat)(int folder, const char* name, int mode, int flags);
  char* (*realpath)(const char* path, char* resolved);
  std::FILE* (*fdopen)(int fd, const char* mode);
  int (*close)(int fd);
  int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
  int (*syncfs)(int fd);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  // fcntl with F_OFD_SETLK.
  int (*lock)(int fd, struct flock* lock);
};

// The moments of a replacement at which a test may act, in the order they
// come. Each is announced with the target's path as given.
enum class ReplaceStep : std::uint8_t {
  AfterRead,     // OptimizeFile has read the file
  BeforeCommit,  // the new contents are complete; the file read is checked next
  CopyStarted,   // in place: the rollback copy exists under its "copying" name
  CopyWritten,   // ...holds the old bytes and times and is synced
  CopyComplete,  // ...is renamed "old"; the folder is synced next
  AfterBackup,   // ...and the folder is synced: the file is checked for the
                 // last time and overwritten next
  Overwriting,   // after each write of new bytes into the file
  Overwritten,   // the file holds the new bytes, cut, synced
  CopyRemoved,   // the copy's name is removed; the folder is synced next
  Restoring,     // recovery: after each write of old bytes into the file
  Restored,      // recovery: the file holds the old bytes again, synced
};

struct ReplaceHooks {
  void (*at)(ReplaceStep step, const char* path) = nullptr;
};

// The real calls.
const ReplaceCalls& SystemReplaceCalls();
// The calls and hooks in use: the real calls and no hook unless a test
// installed others.
const ReplaceCalls& CurrentReplaceCalls();
const ReplaceHooks& CurrentReplaceHooks();
// Announces a step to the hook in use, if any.
void AnnounceReplaceStep(ReplaceStep step, const char* path);

// Install another table or other hooks for the whole process for as long
// as they live. For tests, which install them before starting any
// replacement.
class ScopedReplaceCalls {
 public:
  explicit ScopedReplaceCalls(const ReplaceCalls& calls);
  ~ScopedReplaceCalls();
  ScopedReplaceCalls(const ScopedReplaceCalls&) = delete;
  ScopedReplaceCalls& operator=(const ScopedReplaceCalls&) = delete;

 private:
  const ReplaceCalls* previous_;
};

class ScopedReplaceHooks {
 public:
  explicit ScopedReplaceHooks(const ReplaceHooks& hooks);
  ~ScopedReplaceHooks();
  ScopedReplaceHooks(const ScopedReplaceHooks&) = delete;
  ScopedReplaceHooks& operator=(const ScopedReplaceHooks&) = delete;

 private:
  const ReplaceHooks* previous_;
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
  // matches; SetIdBits when an in-place rewrite would lose set-id bits.
  ReplaceStatus Open(const ReplaceRequest& request);
  ReplaceStatus Open(const char* path) { return Open(ReplaceRequest{.path = path}); }

  // The stream the new contents are written to; null unless Open succeeded.
  std::FILE* Stream() const { return stream_; }

  // Writes `size` bytes to the stream.
  ReplaceStatus Write(const void* data, std::size_t size);

  // Puts the new contents in place (see the top of this file). Done once
  // they are on the disk under the target's name; otherwise the target keeps
  // its old bytes and the replacement's own files are gone. (One exception:
  // Damaged, when the in-place way cannot write the old bytes back; its
  // rollback copy then stays beside the target, as the one complete version
  // left.)
  ReplaceStatus Commit();

  // Closes and removes the new file, leaving the target as it was.
  void Abandon();

  // Whether Commit will write into the target rather than rename over it.
  bool InPlace() const { return plan_ == Plan::InPlace; }

 private:
  enum class Plan : std::uint8_t { None, Rename, InPlace, NewFile };

  int ResolveTarget(const ReplaceRequest& request, struct stat* info);
  int PrepareExisting(const ReplaceRequest& request, const struct stat& info);
  int OpenForWriting(const struct stat& info);
  int CommitByRename();
  int CommitInPlace();
  int CommitNewFile();
  int PrepareNewFile();           // attributes, mode, times, sync
  int CheckUnchanged() const;     // announces BeforeCommit first
  int CheckStillAsRead() const;   // 0, kChanged, or the errno of a failed stat
  int NameHidden(std::string* hidden);  // gives the new file a hidden name
  int LinkNewFile();
  void Close();

  const ReplaceCalls* calls_ = nullptr;
  Plan plan_ = Plan::None;
  std::FILE* stream_ = nullptr;
  int newFd_ = -1;         // the new contents; owned by stream_
  int folderFd_ = -1;      // the target's folder
  int targetFd_ = -1;      // the existing target, when it is replaced
  std::string shown_;      // the target's path as given, for the hooks
  std::string name_;       // the target's name in its folder
  std::string temporary_;  // name of a named new file in the folder, if any
  std::string readPath_;   // the file read, checked before the commit...
  int readFolder_ = AT_FDCWD;  // ...relative to this folder...
  int readFlags_ = 0;          // ...with these fstatat flags
  struct stat read_ {};    // that file as it was read
  bool checkRead_ = false;
  bool replaceExisting_ = false;  // an existing target may be replaced
  bool overwrite_ = false;        // an output that appears before the commit is replaced too
  bool setMode_ = false;
  mode_t mode_ = 0;
  bool keepTimes_ = false;
  struct timespec times_[2] = {};
  int damagedError_ = 0;  // in place: the old bytes could not be put back
  FileLease* lease_ = nullptr;
};
