#include "cli/Report.h"

#include <string>

namespace {

std::string Plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string DescribeTally(const RunTally& tally, bool dryRun) {
  std::string text = Plural(tally.Files(), "file", "files") + ": " + std::to_string(tally.rewritten) +
                     (dryRun ? " would be rewritten, " : " rewritten, ") +
                     std::to_string(tally.untouched) + " untouched, " +
                     std::to_string(tally.failed) + " failed; ";
  const bool saved = tally.bytesSaved >= 0;
  const std::uint64_t amount =
      saved ? std::uint64_t(tally.bytesSaved) : std::uint64_t(0) - std::uint64_t(tally.bytesSaved);
  const std::string bytes = Plural(amount, "byte", "bytes");
  text += saved ? bytes + (dryRun ? " would be saved" : " saved")
                : (dryRun ? "would grow by " : "grew by ") + bytes;
  if (tally.skipped > 0) text += "; " + std::to_string(tally.skipped) + " skipped";
  return text;
}

int ExitStatus(const RunTally& tally) { return tally.failed > 0 ? 1 : 0; }
