/*
 * Turns one file's FileReport into the English line that reports it, and counts reports over a
 * run. DescribeFile picks the shape of the line from the refusal and the optimiser's result:
 * depths, colours and sizes for a rewrite, depth and reason for an untouched file, and otherwise
 * an error line from DescribeReason. DescribeReason falls back to the reader's failure and, when
 * verbose, adds the refusing check from DescribeRefusingCheck. Every name placed in a line goes
 * through EscapeName, which uses Utf8Length to find the bytes that are not UTF-8. RunTally::Add
 * sorts the same reports into counts, and a refusal always counts as a failure.
 */
#include "optimize/OutcomeText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::string Plural(std::uint64_t count, const char* one, const char* many) {
  // Only a count of exactly 1 takes the singular: 0 gives "0 bytes", 1 gives "1 byte".
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Depth(std::int32_t bits) { return std::to_string(bits) + "-bit"; }

std::string Colours(std::int32_t colors) {
  return Plural(std::uint64_t(colors), "colour", "colours");
}

// "saved 1984 bytes (63.5%)" or, should the new file be the larger,
// "grew by 8 bytes (13.8%)".
std::string Saving(std::uint64_t oldSize, std::uint64_t newSize, bool dryRun) {
  // Equal sizes count as a saving, giving "saved 0 bytes (0.0%)" rather than a growth.
  const bool saved = newSize <= oldSize;
  const std::uint64_t difference = saved ? oldSize - newSize : newSize - oldSize;
  std::string text = saved ? (dryRun ? "would save " : "saved ")
                           : (dryRun ? "would grow by " : "grew by ");
  text += Plural(difference, "byte", "bytes");
  // Guards the division, so an empty old file gets no percentage; old 200 and new 150 give "
  // (25.0%)".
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
    // CannotOpen with a system error never gets here, since DescribeReason reports that error's
    // own text first.
    case LoadFailure::CannotOpen:
    case LoadFailure::None: break;
  }
  return "cannot be read";
}

std::string SystemErrorText(int error) { return std::strerror(error); }

// Covers bytes 0x00 to 0x1F and DEL; bytes from 0x80 up are judged by Utf8Length instead.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of the UTF-8 sequence that starts at text[at], or 0 when the
// bytes there are no valid UTF-8 (a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate or a value past U+10FFFF).
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte, which rule out
  unsigned char high = 0xBF; // overlong forms, surrogates and large values
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 80 would encode U+0000 in three bytes, so after E0 the second byte must be at least
    // A0.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 to ED BF would encode the surrogates U+D800 to U+DFFF.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 90 and above would pass U+10FFFF.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The caller keeps at below the size, so this cannot underflow; "\xE2\x82" read from 0 has 2
  // bytes left for a length of 3 and gives 0.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

// The escape of a byte inside $'...'.
std::string EscapeByte(unsigned char c) {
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
  char octal[8];
  // Every other byte becomes a backslash and three octal digits: 0x1B gives "\033" and 0xE9 gives
  // "\351".
  std::snprintf(octal, sizeof octal, "\\%03o", unsigned(c));
  return octal;
}

}  // namespace

bool IsUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = Utf8Length(text, at);
    // An empty string has no sequence to fail, so it counts as UTF-8.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string EscapeName(const std::string& name) {
  // Bytes to escape: control characters and bytes that are not UTF-8.
  std::vector<bool> escaped(name.size(), false);
  bool any = false;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t length = Utf8Length(name, at);
    // A bad lead or control byte is escaped alone, and the scan resumes at the next byte, so valid
    // sequences after a stray byte stay readable. DEL is one valid byte, but IsControl still
    // escapes it.
    if (length == 0 || IsControl(static_cast<unsigned char>(name[at]))) {
      escaped[at] = any = true;
      ++at;
    } else {
      at += length;
    }
  }
  // A name that needs no escape is returned bare, even if it holds quotes or spaces.
  if (!any) return name;
  // Quoted runs of ordinary characters alternate with $'...' runs of escaped
  // bytes; a quote inside a quoted run is closed, escaped and reopened.
  std::string text = "'";
  bool inEscapes = false;
  for (std::size_t at = 0; at < name.size(); ++at) {
    const char c = name[at];
    if (escaped[at]) {
      // Closes the quoted run and opens a $'...' run. For "a\nb" the text grows as 'a, then
      // 'a'$'\n, then 'a'$'\n''b, and finally 'a'$'\n''b'.
      if (!inEscapes) text += "'$'";
      inEscapes = true;
      text += EscapeByte(static_cast<unsigned char>(c));
      continue;
    }
    // Ends the $'...' run and opens a new quoted run for the ordinary character.
    if (inEscapes) text += "''";
    inEscapes = false;
    text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return text + "'";
}

std::string DescribeRefusingCheck(const FileReport& report) {
  const OptimizeOutcome& outcome = report.outcome;
  // Only an unrefused NotRead outcome that recorded a check can name one.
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
  // A refusal outranks whatever the optimiser reported.
  if (!report.refusal.empty()) return report.refusal;
  switch (outcome.result) {
    case OptimizeResult::Rewritten: return "";
    case OptimizeResult::Untouched:
      switch (outcome.untouchedReason) {
        case UntouchedReason::OneBit: return "a 1-bit picture";
        case UntouchedReason::TooManyColors: return "too many colours";
        case UntouchedReason::NoPixels: return "no pixels";
        case UntouchedReason::WouldNotBeSmaller: return "would not be smaller";
        case UntouchedReason::SetIdBits: return "its set-id bits would be lost, as only its owner could set them again";
        case UntouchedReason::InUse: return "in use by another program";
        case UntouchedReason::Transparency: return "transparent pixels would be lost";
        case UntouchedReason::ColourProfile: return "its colour profile would be lost";
        case UntouchedReason::Precision: return "samples finer than 8 bits would be lost";
        case UntouchedReason::RunLengthNotSmaller: return "run-length compressed, and would not be smaller";
        case UntouchedReason::AlreadySmallest:
        case UntouchedReason::None: break;
      }
      // AlreadySmallest and None share this text.
      return "already at its smallest depth";
    case OptimizeResult::WriteFailed:
      // Naming the output path only helps when there is one; without it, EEXIST and ELOOP fall to
      // the generic text.
      if (outcome.systemError == EEXIST && !report.output.empty())
        return EscapeName(report.output) + " exists; --force replaces it";
      if (outcome.systemError == ELOOP && !report.output.empty())
        return EscapeName(report.output) + " is a symbolic link";
      return std::string("cannot be written") +
             (outcome.systemError != 0 ? ": " + SystemErrorText(outcome.systemError) : "");
    case OptimizeResult::Changed: return "changed while being optimised; left as it is";
    case OptimizeResult::Cancelled: return "cancelled; left as it is";
    case OptimizeResult::Interrupted:
      return "an interrupted rewrite left its old bytes in " + EscapeName(outcome.keptCopy) +
             "; run again without -n or -o to restore them";
    case OptimizeResult::Damaged:
      return std::string("damaged: cannot be written") +
             (outcome.systemError != 0 ? " (" + SystemErrorText(outcome.systemError) + ")" : "") +
             " and its old bytes could not be put back" +
             (outcome.keptCopy.empty() ? "" : "; they are in " + EscapeName(outcome.keptCopy));
    case OptimizeResult::NotRead: break;
  }
  // Only NotRead reaches here, because every other result returned inside the switch.
  if (outcome.loadFailure == LoadFailure::CannotOpen && outcome.systemError != 0)
    return SystemErrorText(outcome.systemError);
  // Without verbose, the check is empty and no parentheses are added.
  const std::string check = verbose ? DescribeRefusingCheck(report) : "";
  return LoadFailureText(outcome.loadFailure) + (check.empty() ? "" : " (" + check + ")");
}

ReportLine DescribeFile(const std::string& path, const FileReport& report, bool dryRun, bool verbose) {
  const OptimizeOutcome& outcome = report.outcome;
  // Every line shape below starts with this escaped path and, after a recovery, the restored note.
  const std::string prefix = EscapeName(path) + ": " +
                             (outcome.recovery == RecoveryFound::Restored ? "restored from an interrupted rewrite; " : "");
  // Sizes print as "1000 -> 600 bytes, saved 400 bytes (40.0%)", and the plural follows the new
  // size.
  if (report.refusal.empty() && outcome.result == OptimizeResult::Rewritten) {
    std::string text = prefix + Depth(outcome.sourceDepth) + " -> " + Depth(outcome.newDepth) + ", " +
                       Colours(outcome.colors) + ", " + std::to_string(outcome.oldSize) + " -> " +
                       Plural(outcome.newSize, "byte", "bytes") + ", " +
                       Saving(outcome.oldSize, outcome.newSize, dryRun);
    if (!report.output.empty())
      text += (dryRun ? ", would be written to " : ", written to ") + EscapeName(report.output);
    return {false, text};
  }
  // A source depth of 0 means the picture was never read, so no depth is printed. The reason is
  // taken without verbose.
  if (report.refusal.empty() && outcome.result == OptimizeResult::Untouched && outcome.sourceDepth == 0)
    return {false, prefix + "untouched: " + DescribeReason(report)};  // not even read
  if (report.refusal.empty() && outcome.result == OptimizeResult::Untouched) {
    // A 1-bit picture, one without pixels and one whose rewrite would lose
    // something have no colour count.
    const bool counted = outcome.colors > 0;
    return {false, prefix + Depth(outcome.sourceDepth) + (counted ? ", " + Colours(outcome.colors) : "") +
                       ", untouched: " + DescribeReason(report)};
  }
  // Refusals and every result other than Rewritten and Untouched become errors, with verbose
  // passed through.
  return {true, prefix + DescribeReason(report, verbose)};
}

void RunTally::Add(const FileReport& report) {
  const OptimizeOutcome& outcome = report.outcome;
  if (!report.refusal.empty()) {
    ++failed;
  } else if (outcome.result == OptimizeResult::Rewritten) {
    ++rewritten;
    // The signed difference lets a file that grew lower bytesSaved instead of wrapping.
    bytesSaved += std::int64_t(outcome.oldSize) - std::int64_t(outcome.newSize);
  } else if (outcome.result == OptimizeResult::Untouched) {
    ++untouched;
  } else {
    // NotRead, WriteFailed, Changed, Cancelled, Interrupted and Damaged all count as failed.
    ++failed;
  }
}
