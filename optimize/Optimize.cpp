#include "optimize/Optimize.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "core/Census.h"
#include "writers/BmpWriters.h"
#include "writers/replace/Lease.h"
#include "writers/replace/RollbackJournal.h"
#include "writers/replace/SafeReplace.h"

namespace {

// The depth to rewrite at, or 0 when none is smaller than the source's.
// The tests run in this order and the first that holds decides; the
// thresholds are inclusive.
int ChooseDepth(std::int32_t sourceDepth, std::int32_t colors) {
  if (colors <= 2) return 1;
  if (colors <= 16 && sourceDepth > 4) return 4;
  if (colors <= 256 && sourceDepth > 8) return 8;
  if (sourceDepth > 24) return 24;
  return 0;
}

// The flags of fstatat and utimensat for a path relative to `folder`: a
// name in an open folder is never followed, a path of the caller's as given.
int LookupFlags(int folder) { return folder == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW; }

int StatAt(int folder, const char* path, struct stat* info) {
  return fstatat(folder, path, info, LookupFlags(folder));
}

// What the rewrite would lose of a picture, judged on what its reader
// noted, before its colours are counted; None when it loses nothing.
UntouchedReason WhatTheRewriteWouldLose(const KRgb& picture) {
  if (picture.Extras.transparency) return UntouchedReason::Transparency;
  if (picture.Extras.colourProfile) return UntouchedReason::ColourProfile;
  if (picture.Extras.precision) return UntouchedReason::Precision;
  return UntouchedReason::None;
}

// Puts back the access time that reading the file moved on, as long as the
// file is otherwise still as it was (restoring it moves the change time).
void KeepAccessTime(int folder, const char* path, const struct stat& before) {
  struct stat now {};
  if (StatAt(folder, path, &now) != 0 || !SameFileState(now, before)) return;
  if (now.st_atim.tv_sec == before.st_atim.tv_sec && now.st_atim.tv_nsec == before.st_atim.tv_nsec)
    return;
  const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
  // A file of another owner keeps the new time.
  (void)utimensat(folder, path, times, LookupFlags(folder));
}

bool StopRequested(const OptimizeOptions& options) {
  return options.stop != nullptr && options.stop->Requested();
}

OptimizeOutcome CancelledOutcome() {
  OptimizeOutcome outcome;
  outcome.result = OptimizeResult::Cancelled;
  return outcome;
}

// The outcome of a replacement.
void TakeReplaceStatus(const ReplaceStatus& status, const OptimizeOptions& options, const char* path,
                       OptimizeOutcome* outcome) {
  switch (status.result) {
    case ReplaceResult::Done: outcome->result = OptimizeResult::Rewritten; break;
    case ReplaceResult::Changed: outcome->result = OptimizeResult::Changed; break;
    case ReplaceResult::Failed:
      outcome->result = OptimizeResult::WriteFailed;
      outcome->systemError = status.error;
      break;
    case ReplaceResult::Damaged:
      outcome->result = OptimizeResult::Damaged;
      outcome->systemError = status.error;
      // The copy is left as a killed run leaves it: it is found as one.
      outcome->keptCopy = RecoverInterruptedRewrite(options.folder, path, false).copyPath;
      break;
    case ReplaceResult::InUse:
      outcome->result = OptimizeResult::Untouched;
      outcome->untouchedReason = UntouchedReason::InUse;
      break;
    case ReplaceResult::SetIdBits:
      outcome->result = OptimizeResult::Untouched;
      outcome->untouchedReason = UntouchedReason::SetIdBits;
      break;
  }
}

// An in-place rewrite that was interrupted left a complete copy of the old
// bytes beside the file: they go back into it before anything else, unless
// this job may not write the file (a dry run, an output elsewhere). True
// when the job goes on with the file; otherwise `outcome` tells why not.
bool RecoverFirst(const char* path, const OptimizeOptions& options, OptimizeOutcome* outcome) {
  const bool restore = !options.dryRun && options.outputPath == nullptr;
  const RecoveryStatus found = RecoverInterruptedRewrite(options.folder, path, restore);
  switch (found.result) {
    case RecoveryResult::None: return true;
    case RecoveryResult::Restored: outcome->recovery = RecoveryFound::Restored; return true;
    case RecoveryResult::Pending: outcome->result = OptimizeResult::Interrupted; break;
    case RecoveryResult::InUse:
      outcome->result = OptimizeResult::Untouched;
      outcome->untouchedReason = UntouchedReason::InUse;
      break;
    case RecoveryResult::Damaged:
      outcome->result = OptimizeResult::Damaged;
      outcome->systemError = found.error;
      break;
  }
  outcome->keptCopy = found.copyPath;
  return false;
}

// A read lease on the file that is to be rewritten, from before it is read
// to the end of the commit, where one can be had. False, with the outcome
// set, when another program has the file open for writing.
bool TakeLease(const char* path, const OptimizeOptions& options, FileLease* lease, OptimizeOutcome* outcome) {
  if (options.dryRun || options.outputPath != nullptr) return true;
  const int fd = openat(options.folder, path,
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                            (options.folder == AT_FDCWD ? 0 : O_NOFOLLOW));
  int error = fd < 0 ? errno : 0;
  struct stat info {};
  if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(fd);
    return true;  // reading tells what it is
  }
  if (fd >= 0) error = lease->TakeRead(fd);
  if (error != EAGAIN && error != EWOULDBLOCK) return true;
  outcome->result = OptimizeResult::Untouched;
  outcome->untouchedReason = UntouchedReason::InUse;
  return false;
}

// `before` is the file as it was before reading, when it could be seen. It
// must be the same file with the same size and times after reading, and
// again just before the new contents take its place; otherwise another
// program changed it meanwhile.
OptimizeOutcome OptimizeSeenFile(const char* path, const OptimizeOptions& options,
                                 const struct stat& before, bool found, FileLease* lease) {
  OptimizeOutcome outcome;
  KRgb picture;
  if (picture.LoadAt(options.folder, path) == 0) {
    outcome.result = OptimizeResult::NotRead;
    outcome.loadFailure = picture.Failure;
    outcome.loadCheck = picture.FailedCheck;
    outcome.systemError = picture.LoadErrno;
    return outcome;
  }
  AnnounceReplaceStep(ReplaceStep::AfterRead, path);
  if (StopRequested(options)) return CancelledOutcome();
  struct stat after {};
  if (!found || StatAt(options.folder, path, &after) != 0 || !SameFileState(before, after)) {
    outcome.result = OptimizeResult::Changed;
    return outcome;
  }
  outcome.sourceDepth = picture.GetBitCount();
  outcome.oldSize = std::uint64_t(before.st_size);

  outcome.result = OptimizeResult::Untouched;
  outcome.untouchedReason = WhatTheRewriteWouldLose(picture);
  if (outcome.untouchedReason != UntouchedReason::None) return outcome;
  if (outcome.sourceDepth == 1) {
    outcome.untouchedReason = UntouchedReason::OneBit;
    return outcome;
  }
  // A BMP without rows or columns is one that readers refuse, ours included.
  if (picture.Width == 0 || picture.Height == 0) {
    outcome.untouchedReason = UntouchedReason::NoPixels;
    return outcome;
  }
  outcome.colors = CountColors(picture);
  if (StopRequested(options)) return CancelledOutcome();
  const int depth = ChooseDepth(outcome.sourceDepth, outcome.colors);
  if (depth == 0) {
    outcome.untouchedReason =
        outcome.colors > 256 ? UntouchedReason::TooManyColors : UntouchedReason::AlreadySmallest;
    return outcome;
  }

  outcome.newDepth = depth;
  outcome.newSize =
      BmpFileSize(picture.Width, picture.Height, depth, depth == 24 ? 0 : outcome.colors);
  if (picture.Extras.runLength && outcome.newSize >= outcome.oldSize) {
    outcome.untouchedReason = UntouchedReason::RunLengthNotSmaller;
    return outcome;
  }
  if (options.onlySmaller && outcome.newSize >= outcome.oldSize) {
    outcome.untouchedReason = UntouchedReason::WouldNotBeSmaller;
    return outcome;
  }

  ReplaceRequest request{.path = path, .read = &before, .keepTimes = options.preserveTimes,
                         .folder = options.folder,
                         .lease = lease->Held() ? lease : nullptr};
  if (options.outputPath != nullptr) {
    request.path = options.outputPath;
    request.folder = options.outputFolder;
    request.sourcePath = path;
    request.sourceFolder = options.folder;
    request.overwrite = options.overwriteOutput;
  }
  if (options.dryRun) {
    // Refusals that need no writing are reported as the write would.
    struct stat existing {};
    int error = 0;
    if (outcome.newSize > kMaxBmpFileSize)
      error = EFBIG;
    else if (options.outputPath != nullptr &&
             fstatat(options.outputFolder, options.outputPath, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      if (options.outputFolder != AT_FDCWD && S_ISLNK(existing.st_mode))
        error = ELOOP;
      else if (!options.overwriteOutput)
        error = EEXIST;
    }
    outcome.result = error == 0 ? OptimizeResult::Rewritten : OptimizeResult::WriteFailed;
    outcome.systemError = error;
    return outcome;
  }
  if (options.stop != nullptr && !options.stop->BeginWriting()) return CancelledOutcome();
  const ReplaceStatus status = WriteBmpAt(picture, depth, request);
  TakeReplaceStatus(status, options, path, &outcome);
  return outcome;
}

}  // namespace

OptimizeOutcome OptimizeFile(const char* path, const OptimizeOptions& options) {
  if (path == nullptr) path = "";
  if (StopRequested(options)) return CancelledOutcome();
  OptimizeOutcome recovered;
  if (!RecoverFirst(path, options, &recovered)) return recovered;
  FileLease lease;
  if (!TakeLease(path, options, &lease, &recovered)) return recovered;
  struct stat before {};
  const bool found = StatAt(options.folder, path, &before) == 0;
  OptimizeOutcome outcome = OptimizeSeenFile(path, options, before, found, &lease);
  lease.Release();
  outcome.recovery = recovered.recovery;
  // Keeping the times covers the source wherever it is not itself rewritten
  // (where it is, the replacement sets them on the new contents).
  const bool rewrittenInPlace = outcome.result == OptimizeResult::Rewritten && !options.dryRun &&
                                options.outputPath == nullptr;
  if (options.preserveTimes && found && !rewrittenInPlace) KeepAccessTime(options.folder, path, before);
  return outcome;
}
