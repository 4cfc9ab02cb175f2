#include "cli/Report.h"

#include <cstdio>
#include <cstring>

namespace {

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
  const bool saved = newSize <= oldSize;
  const std::uint64_t difference = saved ? oldSize - newSize : newSize - oldSize;
  std::string text = saved ? (dryRun ? "would save " : "saved ")
                           : (dryRun ? "would grow by " : "grew by ");
  text += Plural(difference, "byte", "bytes");
  if (oldSize > 0) {
    char percent[32];
    std::snprintf(percent, sizeof percent, " (%.1f%%)", 100.0 * double(difference) / double(oldSize));
    text += percent;
  }
  return text;
}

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

}  // namespace

ReportLine DescribeFile(const std::string& path, const FileReport& report, bool dryRun) {
  const OptimizeOutcome& outcome = report.outcome;
  const std::string prefix = path + ": ";
  if (!report.refusal.empty()) return {true, prefix + report.refusal};
  switch (outcome.result) {
    case OptimizeResult::Rewritten:
      return {false, prefix + Depth(outcome.sourceDepth) + " -> " + Depth(outcome.newDepth) + ", " +
                         Colours(outcome.colors) + ", " + std::to_string(outcome.oldSize) +
                         " -> " + Plural(outcome.newSize, "byte", "bytes") + ", " +
                         Saving(outcome.oldSize, outcome.newSize, dryRun)};
    case OptimizeResult::Untouched:
      switch (outcome.untouchedReason) {
        case UntouchedReason::OneBit: return {false, prefix + "1-bit, untouched: a 1-bit picture"};
        case UntouchedReason::TooManyColors:
          return {false, prefix + Depth(outcome.sourceDepth) + ", " + Colours(outcome.colors) +
                             ", untouched: too many colours"};
        case UntouchedReason::AlreadySmallest:
        case UntouchedReason::None: break;
      }
      return {false, prefix + Depth(outcome.sourceDepth) + ", " + Colours(outcome.colors) +
                         ", untouched: already at its smallest depth"};
    case OptimizeResult::WriteFailed:
      return {true, prefix + "cannot be written" +
                        (outcome.systemError != 0 ? ": " + SystemErrorText(outcome.systemError) : "")};
    case OptimizeResult::NotRead: break;
  }
  if (outcome.loadFailure == LoadFailure::CannotOpen && outcome.systemError != 0)
    return {true, prefix + SystemErrorText(outcome.systemError)};
  return {true, prefix + LoadFailureText(outcome.loadFailure)};
}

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
  const bool saved = tally.bytesSaved >= 0;
  const std::uint64_t amount =
      saved ? std::uint64_t(tally.bytesSaved) : std::uint64_t(0) - std::uint64_t(tally.bytesSaved);
  const std::string bytes = Plural(amount, "byte", "bytes");
  if (saved) return text + bytes + (dryRun ? " would be saved" : " saved");
  return text + (dryRun ? "would grow by " : "grew by ") + bytes;
}

int ExitStatus(const RunTally& tally) { return tally.failed > 0 ? 1 : 0; }
