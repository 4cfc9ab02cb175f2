/*
 * Rewrites a picture as a BMP of smaller depth when its colour count allows it. OptimizeFile loads
 * the file, counts its colours, has ChooseDepth pick a depth, and predicts the new size with
 * BmpFileSize. It then either reports that prediction on a dry run or writes with the matching
 * writer, and every exit records in OptimizeOutcome what happened and why.
 */
#include "core/Optimize.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/Census.h"
#include "writers/BmpWriters.h"

namespace {

// The depth to rewrite at, or 0 when none is smaller than the source's.
// The tests run in this order and the first that holds decides; the
// thresholds are inclusive.
int ChooseDepth(std::int32_t sourceDepth, std::int32_t colors) {
  // For example, an 8-bit source with 10 colours gets 4, while a 4-bit source with 10 colours
  // passes no test and gets 0.
  if (colors <= 2) return 1;
  if (colors <= 16 && sourceDepth > 4) return 4;
  if (colors <= 256 && sourceDepth > 8) return 8;
  if (sourceDepth == 32) return 24;
  return 0;
}

int WriteAtDepth(const KRgb& picture, const char* path, int depth) {
  switch (depth) {
    case 1: return WriteBmp1(picture, path);
    case 4: return WriteBmp4(picture, path);
    case 8: return WriteBmp8(picture, path);
    default: return WriteBmp24(picture, path);
  }
}

}  // namespace

OptimizeOutcome OptimizeFile(const char* path, const OptimizeOptions& options) {
  if (path == nullptr) path = "";
  OptimizeOutcome outcome;
  KRgb picture;
  if (picture.Load(path) == 0) {
    outcome.result = OptimizeResult::NotRead;
    outcome.loadFailure = picture.Failure;
    outcome.loadCheck = picture.FailedCheck;
    outcome.systemError = picture.LoadErrno;
    return outcome;
  }
  outcome.sourceDepth = picture.GetBitCount();
  std::error_code error;
  const std::uintmax_t oldSize = std::filesystem::file_size(path, error);
  if (!error) outcome.oldSize = oldSize;

  outcome.result = OptimizeResult::Untouched;
  // Nothing is smaller than 1 bit, so such a file is left alone without counting its colours.
  if (outcome.sourceDepth == 1) {
    outcome.untouchedReason = UntouchedReason::OneBit;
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
  // Only the palette depths carry a colour table, sized by the colour count; 24 bits has none.
  outcome.newSize =
      BmpFileSize(picture.Width, picture.Height, depth, depth == 24 ? 0 : outcome.colors);
  if (options.dryRun) {
    // A file the writers would refuse for its size is reported as they would.
    const bool fits = outcome.newSize <= kMaxBmpFileSize;
    outcome.result = fits ? OptimizeResult::Rewritten : OptimizeResult::WriteFailed;
    outcome.systemError = fits ? 0 : EFBIG;
    return outcome;
  }
  // Cleared so that a failed write which sets no errno reports 0 rather than an earlier value.
  errno = 0;
  if (WriteAtDepth(picture, path, depth) == 1) {
    outcome.result = OptimizeResult::Rewritten;
  } else {
    outcome.systemError = errno;
    outcome.result = OptimizeResult::WriteFailed;
  }
  return outcome;
}
