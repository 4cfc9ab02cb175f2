#include "optimize/Optimize.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/Census.h"
#include "writers/BmpWriters.h"
#include "writers/SafeReplace.h"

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
void KeepAccessTime(const char* path, const struct stat& before) {
  struct stat now {};
  if (stat(path, &now) != 0 || !SameFileState(now, before)) return;
  if (now.st_atim.tv_sec == before.st_atim.tv_sec && now.st_atim.tv_nsec == before.st_atim.tv_nsec)
    return;
  const struct timespec times[2] = {before.st_atim, {0, UTIME_OMIT}};
  (void)utimensat(AT_FDCWD, path, times, 0);  // a file of another owner keeps the new time
}

// `before` is the file as it was before reading, when it could be seen. It
// must be the same file with the same size and times after reading, and
// again just before the new contents take its place; otherwise another
// program changed it meanwhile.
OptimizeOutcome OptimizeSeenFile(const char* path, const OptimizeOptions& options,
                                 const struct stat& before, bool found) {
  OptimizeOutcome outcome;
  KRgb picture;
  if (picture.Load(path) == 0) {
    outcome.result = OptimizeResult::NotRead;
    outcome.loadFailure = picture.Failure;
    outcome.loadCheck = picture.FailedCheck;
    outcome.systemError = picture.LoadErrno;
    return outcome;
  }
  if (const auto afterRead = CurrentReplaceCalls().afterRead) afterRead(path);
  struct stat after {};
  if (!found || stat(path, &after) != 0 || !SameFileState(before, after)) {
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

  ReplaceRequest request{.path = path, .read = &before, .keepTimes = options.preserveTimes};
  if (options.outputPath != nullptr) {
    request.path = options.outputPath;
    request.sourcePath = path;
    request.overwrite = options.overwriteOutput;
  }
  if (options.dryRun) {
    // Refusals that need no writing are reported as the write would.
    struct stat existing {};
    int error = 0;
    if (outcome.newSize > kMaxBmpFileSize)
      error = EFBIG;
    else if (options.outputPath != nullptr && !options.overwriteOutput &&
             lstat(options.outputPath, &existing) == 0)
      error = EEXIST;
    outcome.result = error == 0 ? OptimizeResult::Rewritten : OptimizeResult::WriteFailed;
    outcome.systemError = error;
    return outcome;
  }
  const ReplaceStatus status = WriteBmpAt(picture, depth, request);
  switch (status.result) {
    case ReplaceResult::Done: outcome.result = OptimizeResult::Rewritten; break;
    case ReplaceResult::Changed: outcome.result = OptimizeResult::Changed; break;
    case ReplaceResult::Failed:
      outcome.result = OptimizeResult::WriteFailed;
      outcome.systemError = status.error;
      break;
  }
  return outcome;
}

}  // namespace

OptimizeOutcome OptimizeFile(const char* path, const OptimizeOptions& options) {
  if (path == nullptr) path = "";
  struct stat before {};
  const bool found = stat(path, &before) == 0;
  const OptimizeOutcome outcome = OptimizeSeenFile(path, options, before, found);
  // Keeping the times covers the source wherever it is not itself rewritten
  // (where it is, the replacement sets them on the new contents).
  const bool rewrittenInPlace = outcome.result == OptimizeResult::Rewritten && !options.dryRun &&
                                options.outputPath == nullptr;
  if (options.preserveTimes && found && !rewrittenInPlace) KeepAccessTime(path, before);
  return outcome;
}
