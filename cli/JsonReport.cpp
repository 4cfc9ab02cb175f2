#include "cli/JsonReport.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// A path as JSON text when it is valid UTF-8, else as its bytes.
json PathValue(const std::string& path) {
  if (IsUtf8(path)) return path;
  json bytes = json::array();
  for (const char c : path) bytes.push_back(static_cast<unsigned char>(c));
  return bytes;
}

// The object as one line. Every text in it is UTF-8 by now (names in reasons
// are escaped, paths that are not UTF-8 are arrays); should one not be, its
// bad bytes become U+FFFD instead of the report ending the run.
std::string Dump(const json& object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

json NumberOrNull(std::int64_t value, bool known) { return known ? json(value) : json(nullptr); }

const char* OutcomeName(const FileReport& report) {
  if (!report.refusal.empty()) return "failed";
  switch (report.outcome.result) {
    case OptimizeResult::Rewritten: return "rewritten";
    case OptimizeResult::Untouched: return "untouched";
    case OptimizeResult::NotRead:
    case OptimizeResult::WriteFailed:
    case OptimizeResult::Changed:
    case OptimizeResult::Cancelled:
    case OptimizeResult::Interrupted:
    case OptimizeResult::Damaged: break;
  }
  return "failed";
}

}  // namespace

std::string DescribeFileJson(const std::string& path, const FileReport& report) {
  const OptimizeOutcome& outcome = report.outcome;
  const bool read = report.refusal.empty() && outcome.result != OptimizeResult::NotRead;
  const bool written = report.refusal.empty() && (outcome.result == OptimizeResult::Rewritten ||
                                                  outcome.result == OptimizeResult::WriteFailed);
  const std::string reason = DescribeReason(report);
  json object = json::object();
  object["type"] = "file";
  object["path"] = PathValue(path);
  object["outcome"] = OutcomeName(report);
  object["reason"] = reason.empty() ? json(nullptr) : json(reason);
  const std::string check = DescribeRefusingCheck(report);
  object["check"] = check.empty() ? json(nullptr) : json(check);
  object["old_depth"] = NumberOrNull(outcome.sourceDepth, read && outcome.sourceDepth != 0);
  object["new_depth"] = NumberOrNull(outcome.newDepth, written);
  object["colours"] = NumberOrNull(outcome.colors, read && outcome.colors != 0);
  object["old_size"] = NumberOrNull(std::int64_t(outcome.oldSize), read);
  object["new_size"] = NumberOrNull(std::int64_t(outcome.newSize), written);
  object["output"] = !report.output.empty() && outcome.result == OptimizeResult::Rewritten
                         ? PathValue(report.output)
                         : json(nullptr);
  // Only there when it happened, so that the usual line keeps its fields.
  if (outcome.recovery == RecoveryFound::Restored) object["restored"] = true;
  return Dump(object);
}

std::string DescribeTallyJson(const RunTally& tally, bool dryRun) {
  json object = json::object();
  object["type"] = "summary";
  object["files"] = tally.Files();
  object["rewritten"] = tally.rewritten;
  object["untouched"] = tally.untouched;
  object["failed"] = tally.failed;
  object["skipped"] = tally.skipped;
  object["bytes_saved"] = tally.bytesSaved;
  object["dry_run"] = dryRun;
  return Dump(object);
}
