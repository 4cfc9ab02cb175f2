/*
 * Turns each file's outcome into readable text and the run's results into a summary and exit
 * status. DescribeFile picks one of three line forms: rewritten, untouched, or an error whose
 * wording comes from DescribeReason. Any path or output name in the text goes through EscapeName,
 * so control bytes cannot reach the terminal raw. RunTally::Add is fed one report at a time, and
 * DescribeTally and ExitStatus read the totals it has gathered.
 */
#include "cli/Report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The singular word is used only for exactly 1, so zero takes the plural, as in "0 bytes".
std::string Plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Depth(std::int32_t bits) { return std::to_string(bits) + "-bit"; }

std::string Colours(std::int32_t colors) {
  return Plural(std::uint64_t(colors), "colour", "colours");
}

// "saved 1984 bytes (63.5%)" or, should the new file be the larger,
// "grew by 8 bytes (13.8%)".
std::string Saving(std::uint64_t oldSize, std::uint64_t newSize, bool dryRun) {
  // Equal sizes count as saved, so an unchanged file reads "saved 0 bytes (0.0%)". For example,
  // old 3125 and new 1141 give a difference of 1984, and 100 * 1984 / 3125 prints as 63.5%.
  const bool saved = newSize <= oldSize;
  const std::uint64_t difference = saved ? oldSize - newSize : newSize - oldSize;
  std::string text = saved ? (dryRun ? "would save " : "saved ")
                           : (dryRun ? "would grow by " : "grew by ");
  text += Plural(difference, "byte", "bytes");
  // A zero-byte original gives no base for a percentage, so only the byte count is shown.
  if (oldSize > 0) {
    char percent[32];
    std::snprintf(percent, sizeof percent, " (%.1f%%)", 100.0 * double(difference) / double(oldSize));
    text += percent;
  }
  return text;
}

// CannotOpen and None share the generic text. For CannotOpen, DescribeReason shows the system
// error instead whenever one was recorded.
const char* LoadFailureText(LoadFailure failure) {
  switch (failure) {
    case LoadFailure::NotAPicture: return "not a supported picture";
    case LoadFailure::Unsupported: return "unsupported header, depth or size";
    case LoadFailure::Compressed: return "run-length compressed, not supported";
    case LoadFailure::Damaged: return "damaged or truncated";
    case LoadFailure::OutOfMemory: return "out of memory";
    case LoadFailure::NotRegularFile: return "not a regular file";
    case LoadFailure::CannotOpen:
    case LoadFailure::None: break;
  }
  return "cannot be read";
}

std::string SystemErrorText(int error) { return std::strerror(error); }

// This is the same set of bytes that the progress bar replaces. Bytes from 0x80 up, which include
// multi-byte UTF-8, are not control bytes here.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The escape of a control character inside $'...'.
std::string EscapeControl(unsigned char c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: break;
  }
  // Any other control byte becomes a backslash and three octal digits. Four characters plus the
  // terminator fit the buffer.
  char octal[8];
  std::snprintf(octal, sizeof octal, "\\%03o", unsigned(c));
  return octal;
}

}  // namespace

// A name without control bytes comes back unchanged and unquoted, even if it holds spaces or
// quotes.
std::string EscapeName(const std::string& name) {
  if (std::none_of(name.begin(), name.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }))
    return name;
  // Quoted runs of ordinary characters alternate with $'...' runs of control
  // characters; a quote inside a quoted run is closed, escaped and reopened.
  std::string text = "'";
  bool inControls = false;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (IsControl(byte)) {
      // Tracing "a\nb": "'a" grows to "'a'$'\n", and on to "'a'$'\n''b". The closing quote then
      // gives 'a'$'\n''b'.
      if (!inControls) text += "'$'";
      inControls = true;
      text += EscapeControl(byte);
      continue;
    }
    if (inControls) text += "''";
    inControls = false;
    // A quote is closed, escaped and reopened, so it's becomes 'it'\''s'.
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

// A check is described only for a load that failed on the picture itself, with no refusal and a
// recorded check. Otherwise the result is empty, which DescribeReason treats as nothing to add.
std::string DescribeRefusingCheck(const FileReport& report) {
  const OptimizeOutcome& outcome = report.outcome;
  if (!report.refusal.empty() || outcome.result != OptimizeResult::NotRead ||
      outcome.loadCheck == LoadCheck::None)
    return "";
  // Failing to open or finding no regular file says all there is already.
  switch (outcome.loadFailure) {
    case LoadFailure::CannotOpen:
    case LoadFailure::NotRegularFile:
    case LoadFailure::None: return "";
    case LoadFailure::NotAPicture:
    case LoadFailure::Unsupported:
    case LoadFailure::Compressed:
    case LoadFailure::Damaged:
    case LoadFailure::OutOfMemory: break;
  }
  return DescribeLoadCheck(outcome.loadCheck);
}

std::string DescribeReason(const FileReport& report, bool verbose) {
  const OptimizeOutcome& outcome = report.outcome;
  // A refusal overrides every outcome, so its text is the whole reason.
  if (!report.refusal.empty()) return report.refusal;
  switch (outcome.result) {
    case OptimizeResult::Rewritten: return "";
    case OptimizeResult::Untouched:
      switch (outcome.untouchedReason) {
        case UntouchedReason::OneBit: return "a 1-bit picture";
        case UntouchedReason::TooManyColors: return "too many colours";
        case UntouchedReason::NoPixels: return "no pixels";
        case UntouchedReason::WouldNotBeSmaller: return "would not be smaller";
        case UntouchedReason::Transparency: return "transparent pixels would be lost";
        case UntouchedReason::ColourProfile: return "its colour profile would be lost";
        case UntouchedReason::Precision: return "samples finer than 8 bits would be lost";
        case UntouchedReason::RunLengthNotSmaller: return "run-length compressed, and would not be smaller";
        case UntouchedReason::AlreadySmallest:
        case UntouchedReason::None: break;
      }
      return "already at its smallest depth";
    case OptimizeResult::WriteFailed:
      // EEXIST with a separate output means the target already exists and was not replaced.
      if (outcome.systemError == EEXIST && !report.output.empty())
        return EscapeName(report.output) + " exists; --force replaces it";
      // Any other error adds the strerror text after a colon. A systemError of 0 leaves just
      // "cannot be written".
      return std::string("cannot be written") +
             (outcome.systemError != 0 ? ": " + SystemErrorText(outcome.systemError) : "");
    case OptimizeResult::Changed: return "changed while being optimised; left as it is";
    case OptimizeResult::NotRead: break;
  }
  // A file that could not be opened is described by its system error alone, rather than by the
  // generic text.
  if (outcome.loadFailure == LoadFailure::CannotOpen && outcome.systemError != 0)
    return SystemErrorText(outcome.systemError);
  // Only verbose mode looks up the refusing check; it is appended in parentheses.
  const std::string check = verbose ? DescribeRefusingCheck(report) : "";
  return LoadFailureText(outcome.loadFailure) + (check.empty() ? "" : " (" + check + ")");
}

// Rewritten and untouched files give ordinary lines. Everything else, refusals included, gives a
// line flagged as an error, which main prints to standard error.
ReportLine DescribeFile(const std::string& path, const FileReport& report, bool dryRun, bool verbose) {
  const OptimizeOutcome& outcome = report.outcome;
  const std::string prefix = EscapeName(path) + ": ";
  if (report.refusal.empty() && outcome.result == OptimizeResult::Rewritten) {
    // This builds, for example, "a.bmp: 24-bit -> 8-bit, 200 colours, 3125 -> 1141 bytes, saved
    // 1984 bytes (63.5%)". The old size is a bare number because "bytes" follows the new one.
    std::string text = prefix + Depth(outcome.sourceDepth) + " -> " + Depth(outcome.newDepth) + ", " +
                       Colours(outcome.colors) + ", " + std::to_string(outcome.oldSize) + " -> " +
                       Plural(outcome.newSize, "byte", "bytes") + ", " +
                       Saving(outcome.oldSize, outcome.newSize, dryRun);
    if (!report.output.empty())
      text += (dryRun ? ", would be written to " : ", written to ") + EscapeName(report.output);
    return {false, text};
  }
  if (report.refusal.empty() && outcome.result == OptimizeResult::Untouched) {
    // A 1-bit picture, one without pixels and one whose rewrite would lose
    // something have no colour count.
    const bool counted = outcome.colors > 0;
    return {false, prefix + Depth(outcome.sourceDepth) + (counted ? ", " + Colours(outcome.colors) : "") +
                       ", untouched: " + DescribeReason(report)};
  }
  return {true, prefix + DescribeReason(report, verbose)};
}

// Refusals, and every result other than Rewritten or Untouched, count as failures. Only rewrites
// change bytesSaved, which goes negative when files grew.
void RunTally::Add(const FileReport& report) {
  const OptimizeOutcome& outcome = report.outcome;
  if (!report.refusal.empty()) {
    ++failed;
  } else if (outcome.result == OptimizeResult::Rewritten) {
    ++rewritten;
    bytesSaved += std::int64_t(outcome.oldSize) - std::int64_t(outcome.newSize);
  } else if (outcome.result == OptimizeResult::Untouched) {
    ++untouched;
  } else {
    ++failed;
  }
}

std::string DescribeTally(const RunTally& tally, bool dryRun) {
  std::string text = Plural(tally.Files(), "file", "files") + ": " + std::to_string(tally.rewritten) +
                     (dryRun ? " would be rewritten, " : " rewritten, ") +
                     std::to_string(tally.untouched) + " untouched, " +
                     std::to_string(tally.failed) + " failed; ";
  // A negative total is negated in unsigned arithmetic, so even the most negative int64 yields its
  // magnitude without signed overflow.
  const bool saved = tally.bytesSaved >= 0;
  const std::uint64_t amount =
      saved ? std::uint64_t(tally.bytesSaved) : std::uint64_t(0) - std::uint64_t(tally.bytesSaved);
  const std::string bytes = Plural(amount, "byte", "bytes");
  text += saved ? bytes + (dryRun ? " would be saved" : " saved")
                : (dryRun ? "would grow by " : "grew by ") + bytes;
  // The skipped count is added only when it is nonzero.
  if (tally.skipped > 0) text += "; " + std::to_string(tally.skipped) + " skipped";
  return text;
}

// Skipped and untouched files leave the status at 0.
int ExitStatus(const RunTally& tally) { return tally.failed > 0 ? 1 : 0; }
