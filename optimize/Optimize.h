// One file, end to end: read it, count its colours and, when fewer bits per
// pixel hold every colour, rewrite it in place as a BMP at that depth.
#pragma once

#include <cstdint>

#include "core/KRgb.h"

enum class OptimizeResult : std::uint8_t {
  NotRead,      // Load failed; loadFailure (and systemError) tell why
  Untouched,    // read, but no smaller depth applies; untouchedReason tells why
  Rewritten,    // the new contents are safely in place (or would be, in a dry run)
  WriteFailed,  // a smaller depth applied but the file could not be replaced;
                // it keeps its old bytes; systemError tells why when known
  Changed,      // another program changed the file while it was being
                // optimised; it was left as that program left it
};

enum class UntouchedReason : std::uint8_t {
  None,
  OneBit,           // 1-bit pictures are neither counted nor rewritten
  AlreadySmallest,  // the source depth is already the smallest for its colours
  TooManyColors,    // more than 256 colours and a source of 24 bits or fewer
  NoPixels,         // width or height 0: there is nothing to rewrite
  WouldNotBeSmaller,  // onlySmaller was asked and the new file would not be smaller
  // The rewrite would drop something the planes do not hold (KRgb::Extras):
  Transparency,        // pixels that are not fully opaque, or left unset
  ColourProfile,       // a colour space other than sRGB
  Precision,           // samples finer than 8 bits
  RunLengthNotSmaller, // a run-length source whose rewrite would not be smaller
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
};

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
};

// Never throws for a file it cannot read; std::bad_alloc from the census or a
// writer passes out with the file untouched.
OptimizeOutcome OptimizeFile(const char* path, const OptimizeOptions& options = {});
