// One file, end to end: read it, count its colours and, when fewer bits per
// pixel hold every colour, rewrite it in place as a BMP at that depth.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/KRgb.h"

enum class OptimizeResult : std::uint8_t {
  NotRead,      // Load failed; loadFailure (and systemError) tell why
  Untouched,    // read, but no smaller depth applies; untouchedReason tells why
  Rewritten,    // the new contents are safely in place (or would be, in a dry run)
  WriteFailed,  // a smaller depth applied but the file could not be replaced;
                // it keeps its old bytes; systemError tells why when known
  Changed,      // another program changed the file while it was being
                // optimised; it was left as that program left it
  Cancelled,    // stopped through OptimizeOptions::stop before anything was
                // written; the file is as it was
  Interrupted,  // an interrupted in-place rewrite left the copy of the old
                // bytes (keptCopy) beside the file; a dry run or a run with
                // an output path restores nothing and leaves the file alone
  Damaged,      // writing in place failed and so did putting the old bytes
                // back (systemError tells why): the file is damaged, and
                // keptCopy holds its old bytes
};

enum class UntouchedReason : std::uint8_t {
  None,
  OneBit,           // 1-bit pictures are neither counted nor rewritten
  AlreadySmallest,  // the source depth is already the smallest for its colours
  TooManyColors,    // more than 256 colours and a source of 24 bits or fewer
  NoPixels,         // width or height 0: there is nothing to rewrite
  WouldNotBeSmaller,  // onlySmaller was asked and the new file would not be smaller
  SetIdBits,          // rewriting it in place would drop set-id bits that
                      // this process could not set again
  InUse,              // another program has it open for writing, or another
                      // run is rewriting it at this moment
  // The rewrite would drop something the planes do not hold (KRgb::Extras):
  Transparency,        // pixels that are not fully opaque, or left unset
  ColourProfile,       // a colour space other than sRGB
  Precision,           // samples finer than 8 bits
  RunLengthNotSmaller, // a run-length source whose rewrite would not be smaller
};

// What the start of the job found of an earlier, interrupted rewrite.
enum class RecoveryFound : std::uint8_t {
  None,
  Restored,  // its old bytes and times were written back into the file,
             // which was then treated as usual
};

struct OptimizeOutcome {
  OptimizeResult result = OptimizeResult::NotRead;
  LoadFailure loadFailure = LoadFailure::None;
  LoadCheck loadCheck = LoadCheck::None;  // which check refused the file (NotRead)
  UntouchedReason untouchedReason = UntouchedReason::None;
  int systemError = 0;           // errno of a failed open or write, 0 if unknown
  std::int32_t sourceDepth = 0;  // bits per pixel of the file as read
  std::int32_t newDepth = 0;     // bits per pixel written (Rewritten, WriteFailed),
                                 // or that would be (WouldNotBeSmaller)
  std::int32_t colors = 0;       // distinct colours (0 when not counted)
  std::uint64_t oldSize = 0;     // bytes of the file before
  std::uint64_t newSize = 0;     // bytes of the file written (or that would be;
                                 // also for WouldNotBeSmaller)
  RecoveryFound recovery = RecoveryFound::None;
  std::string keptCopy;  // Interrupted, Damaged: the copy that holds the old
                         // bytes, in the spelling of the path given
};

class OptimizeStop;

struct OptimizeOptions {
  bool dryRun = false;          // decide and size the output, but write nothing
  bool onlySmaller = false;     // leave a file whose rewrite would not be smaller
  bool preserveTimes = false;   // the written file keeps the source's access and
                                // modification times
  // When set, the new BMP is written to this path instead and the source is
  // never opened for writing; the path's folder must exist. The new file
  // gets the source's permission bits less any set-id bits. An existing file
  // there is kept (WriteFailed with EEXIST, in a dry run too) unless
  // overwriteOutput is set.
  const char* outputPath = nullptr;
  bool overwriteOutput = false;
  // The open folders that `path` and `outputPath` are relative to, as openat
  // takes them. Unless one is AT_FDCWD, its path is a single name in it that
  // is never followed if it is a symbolic link: not for reading, nor for
  // replacing or creating (a symbolic link at the output is refused with
  // ELOOP, whether or not overwriteOutput is set). The caller keeps them
  // open for the length of the call.
  int folder = AT_FDCWD;
  int outputFolder = AT_FDCWD;
  // When set, another thread may stop the file between reading, counting
  // and writing (see OptimizeStop).
  OptimizeStop* stop = nullptr;
};

// A stop request that another thread hands to one call of OptimizeFile.
// Until the file's new contents begin to be written, a request makes the
// call return Cancelled at its next stage (after reading, after counting,
// before writing) with nothing written; once writing has begun, the file is
// finished and the request changes nothing.
class OptimizeStop {
 public:
  // True when the call will stop, or has stopped, without writing; false
  // when its writing had already begun and it is being finished.
  bool Request() {
    int state = kRunning;
    return state_.compare_exchange_strong(state, kStopping) || state == kStopping;
  }
  bool Requested() const { return state_.load() == kStopping; }
  // The optimiser's side, just before it writes: false when stopping was
  // requested; otherwise writing has begun and Request no longer stops it.
  bool BeginWriting() {
    int state = kRunning;
    return state_.compare_exchange_strong(state, kWriting);
  }

 private:
  static constexpr int kRunning = 0, kStopping = 1, kWriting = 2;
  std::atomic<int> state_{kRunning};
};

// Never throws for a file it cannot read; std::bad_alloc from the census or a
// writer passes out with the file untouched.
OptimizeOutcome OptimizeFile(const char* path, const OptimizeOptions& options = {});
