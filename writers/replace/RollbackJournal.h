// The rollback copy of an in-place rewrite, kept as a database keeps its
// rollback journal.
//
// Before the first byte of a file is overwritten in place, its old bytes are
// copied beside it under ".<name>.<inode>.copying", given the file's times,
// synced, renamed ".<name>.<inode>.old" and the folder synced: from then on
// a complete copy exists on the disk. Once the new bytes are written and
// synced, the copy is removed and the folder synced again, so a complete
// copy is only ever left by a rewrite that was interrupted. Both names come
// from the file's name and inode, so that a later run finds them without
// listing the folder.
//
// The run that makes a copy holds an open file description lock on it for
// as long as it exists; another run touches only copies it can lock. A copy
// counts only when it is a regular file with one link, owned by the
// process's effective user: a file planted under such a name by another
// user in a shared folder is never written into anyone's file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "writers/replace/SafeReplace.h"

enum class CopyStage : std::uint8_t { Copying, Complete };

// ".<name>.<inode>.copying" or ".<name>.<inode>.old", the name shortened so
// that the whole fits in one component.
std::string RollbackCopyName(std::string_view fileName, ino_t inode, CopyStage stage);

// Whether a name has the form of either.
bool IsRollbackCopyName(std::string_view fileName);

enum class RecoveryResult : std::uint8_t {
  None,      // no copy of ours beside the file
  Restored,  // the old bytes and times are back in the file, the copy gone
  Pending,   // a complete copy waits (restore was not asked); nothing changed
  InUse,     // another run holds the copy: it is rewriting the file now
  Damaged,   // the old bytes could not be written back; the copy stays
};

struct RecoveryStatus {
  RecoveryResult result = RecoveryResult::None;
  int error = 0;         // Damaged: errno of the call that failed
  std::string copyPath;  // Pending, Damaged: the copy, in the spelling of `path`
};

// Looks beside the file at `path` (relative to `folder` as openat takes it;
// a symbolic link followed only for AT_FDCWD) for a rollback copy left by an
// interrupted in-place rewrite. With restore, writes a complete copy's bytes
// and times back into the file in place, syncs it and removes the copy, and
// removes a copy still being made (the file was not touched yet); without,
// only tells.
RecoveryStatus RecoverInterruptedRewrite(int folder, const char* path, bool restore);

// A rollback copy being made or made by this process, locked while it is
// open. Its functions return 0, kChanged, kInUse or an errno.
class RollbackCopy {
 public:
  RollbackCopy(const ReplaceCalls& calls, int folder, const std::string& name, const char* shown)
      : calls_(calls), folder_(folder), name_(name), shown_(shown) {}
  ~RollbackCopy();  // closes the copy (releasing the lock), leaving any name
  RollbackCopy(const RollbackCopy&) = delete;
  RollbackCopy& operator=(const RollbackCopy&) = delete;

  // Copies the old bytes of `target` (as `old` describes it) and makes them
  // complete on the disk, folder included. On failure nothing is left.
  int Make(int target, const struct stat& old, std::vector<char>& buffer);
  // Writes the old bytes and times back into the target and syncs it.
  int PutBack(int target, std::vector<char>& buffer);
  // Removes the complete copy's name and syncs the folder; the copy stays
  // open, so that PutBack still works should the sync fail.
  int Remove();
  // The complete copy's name.
  const std::string& CompleteName() const { return complete_; }

 private:
  void Discard();

  const ReplaceCalls& calls_;
  int folder_;
  std::string name_;
  const char* shown_;
  int fd_ = -1;
  std::string copying_, complete_;
  std::string current_;  // the name the copy has now, if any
  struct stat old_ {};
};
