/*
 * Turns the program's arguments into a CliOptions in one pass, starting from the processor count
 * as the default job count. Each argument is a file, the "--" marker, a long option or a cluster
 * of short ones. Options that take a value go through TakeValue and then SetJobs, SetOutputDir or
 * AddNameList, each of which returns an error text or an empty one. Any error leaves through
 * Refuse, which discards everything read so far, and checks that need the whole line run after the
 * loop.
 */
#include "cli/CliOptions.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace {

// A fresh CliOptions with only action and error set, so nothing parsed before the error reaches
// the caller.
CliOptions Refuse(std::string error) {
  CliOptions refused;
  refused.action = CliAction::UsageError;
  refused.error = std::move(error);
  return refused;
}

// A whole decimal number from 1 to kMaxJobs, or 0.
int ParseJobCount(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading '+' or spaces; "4x" fails because it stops before the end, and "0"
  // and "300" fail the range, all giving 0.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < 1 || value > kMaxJobs) return 0;
  return value;
}

// The value of an option that takes one: the text after it in the same
// argument when there is any, else the next argument, else none.
std::optional<std::string> TakeValue(std::optional<std::string> inlineText,
                                     const std::vector<std::string>& args, std::size_t& i) {
  if (inlineText) return inlineText;
  // Advancing i makes the caller's loop skip the value, so in "--jobs 4" the "4" is not read again
  // as a file; an empty inline text, as in "--jobs=", is still the value and the next argument is
  // not taken.
  if (i + 1 < args.size()) return args[++i];
  return std::nullopt;
}

// Sets the number of jobs; returns the usage error, or an empty text.
std::string SetJobs(CliOptions& options, const std::string& option,
                    const std::optional<std::string>& value) {
  if (!value) return "option '" + option + "' needs a number";
  options.jobs = ParseJobCount(*value);
  if (options.jobs != 0) return "";
  return "invalid number of jobs '" + *value + "' (1 to " + std::to_string(kMaxJobs) + ")";
}

// Sets the output folder; returns the usage error, or an empty text.
std::string SetOutputDir(CliOptions& options, const std::string& option,
                         const std::optional<std::string>& value) {
  if (!value || value->empty()) return "option '" + option + "' needs a folder";
  options.outputDir = *value;
  return "";
}

// Adds a list of names, which join the files at the place the option
// stands; returns the usage error, or an empty text.
std::string AddNameList(CliOptions& options, const std::string& option,
                        const std::optional<std::string>& value) {
  if (!value || value->empty()) return "option '" + option + "' needs a file ('-' for standard input)";
  const bool standardInput = *value == "-";
  for (const NameListSource& list : options.nameLists) {
    // A second reading would find it empty and lose those names unnoticed.
    if (standardInput && list.path == "-") return "standard input can be read only once";
  }
  // The position is the count of files seen so far, so for "a.bmp --files-from L b.bmp" the names
  // of L come after a.bmp and before b.bmp.
  options.nameLists.push_back({*value, options.files.size()});
  return "";
}

}  // namespace

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the affinity mask cannot be read, the default is one job.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::clamp(CPU_COUNT(&set), 1, kMaxJobs);
}

CliOptions ParseArguments(const std::vector<std::string>& args) {
  CliOptions options;
  // Set before the loop, so any -j or --jobs on the line overrides it.
  options.jobs = AvailableProcessors();
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-" alone is a file name like any other.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      const bool hasValue = equals != std::string::npos;
      // "--jobs=8" is split into name and inline value; without '=' the value is the next
      // argument.
      if (name == "--jobs" || name == "--output-dir" || name == "--files-from") {
        const std::optional<std::string> inlineText =
            hasValue ? std::optional(arg.substr(equals + 1)) : std::nullopt;
        const std::optional<std::string> value = TakeValue(inlineText, args, i);
        const std::string error = name == "--jobs"         ? SetJobs(options, name, value)
                                  : name == "--output-dir" ? SetOutputDir(options, name, value)
                                                           : AddNameList(options, name, value);
        if (!error.empty()) return Refuse(error);
        continue;
      }
      // Boolean long options map to the field they set; null means the name is not one of them.
      bool* flag = name == "--dry-run"        ? &options.dryRun
                   : name == "--recursive"    ? &options.recursive
                   : name == "--quiet"        ? &options.quiet
                   : name == "--verbose"      ? &options.verbose
                   : name == "--preserve"     ? &options.preserveTimes
                   : name == "--only-smaller" ? &options.onlySmaller
                   : name == "--json"         ? &options.json
                   : name == "--force"        ? &options.force
                   : name == "--null"         ? &options.nullSeparated
                                              : nullptr;
      const bool stops = name == "--help" || name == "--version";
      if (!flag && !stops) return Refuse("unknown option '" + name + "'");
      // A flag given a value, such as "--quiet=1", is refused rather than ignored.
      if (hasValue) return Refuse("option '" + name + "' takes no value");
      // --help and --version return at once, so arguments after them, even unknown options, are
      // never checked.
      if (name == "--help") {
        options.action = CliAction::Help;
        return options;
      }
      if (name == "--version") {
        options.action = CliAction::Version;
        return options;
      }
      *flag = true;
      continue;
    }
    // A cluster of short options is read letter by letter: "-nq" sets both dry run and quiet.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      switch (arg[k]) {
        case 'n': options.dryRun = true; break;
        case 'r': options.recursive = true; break;
        case 'q': options.quiet = true; break;
        case 'v': options.verbose = true; break;
        case 'p': options.preserveTimes = true; break;
        case '0': options.nullSeparated = true; break;
        case 'j':
        // -j and -o take the rest of the argument as their value when there is any ("-j4"),
        // otherwise the next argument ("-rj 4").
        case 'o': {
          const std::optional<std::string> inlineText =
              k + 1 < arg.size() ? std::optional(arg.substr(k + 1)) : std::nullopt;
          const std::optional<std::string> value = TakeValue(inlineText, args, i);
          const std::string option = std::string("-") + arg[k];
          const std::string error =
              arg[k] == 'j' ? SetJobs(options, option, value) : SetOutputDir(options, option, value);
          if (!error.empty()) return Refuse(error);
          k = arg.size();  // the rest of the argument was the number
          break;
        }
        // Only these letters have short forms; --force, --json, --only-smaller and --files-from
        // must be written long.
        default: return Refuse(std::string("unknown option '-") + arg[k] + "'");
      }
    }
  }
  // A list may well be empty (find found nothing): that is a run over no files.
  if (options.files.empty() && options.nameLists.empty()) return Refuse("no files given");
  // --null only changes how the lists are read, so it is refused when no list is given.
  if (options.nullSeparated && options.nameLists.empty()) return Refuse("option '--null' needs '--files-from'");
  // --force governs only files that exist in the output folder, so it is refused without one.
  if (options.force && options.outputDir.empty()) return Refuse("option '--force' needs '--output-dir'");
  return options;
}

std::string HelpText() {
  // The job limit is spliced into the text, so the help always shows the value of kMaxJobs.
  return "Usage: quelvan-cli [OPTIONS] FILE...\n"
         "   or: quelvan-cli [OPTIONS] --files-from LIST [FILE...]\n"
         "Rewrites BMP, PPM and PGM pictures in place as BMP files of fewer bits per\n"
         "pixel, without changing a pixel. Files that would gain nothing are left as\n"
         "they are.\n"
         "\n"
         "  -n, --dry-run         report what would be written, but write nothing\n"
         "  -r, --recursive       process the BMP, PPM and PGM files below the folders\n"
         "                        given; other files there are skipped\n"
         "  -o, --output-dir DIR  write the new files into DIR and keep the originals;\n"
         "                        a PPM or PGM file gets the extension .bmp\n"
         "      --force           with -o, replace files that exist in DIR\n"
         "  -p, --preserve        keep the access and modification times\n"
         "      --only-smaller    leave a file whose new version would not be smaller\n"
         "  -j, --jobs N          process up to N files at once (1 to " +
         std::to_string(kMaxJobs) +
         ";\n"
         "                        default: the processors available)\n"
         "  -q, --quiet           print only errors and the summary\n"
         "  -v, --verbose         say which check refused a file that was not read\n"
         "      --json            print one JSON object per file and one for the\n"
         "                        summary instead of the report\n"
         "      --files-from LIST also process the files named in LIST, one name per\n"
         "                        line, as if given where this option stands\n"
         "                        ('-': read the names from standard input)\n"
         "  -0, --null            the names in LIST end with a NUL byte, not a line\n"
         "                        feed (as find -print0 writes them)\n"
         "      --help            print this help and exit\n"
         "      --version         print the version and exit\n"
         "\n"
         "Exit status: 0 when every file was rewritten or left untouched, 1 when a\n"
         "file could not be read or written or a LIST not read, 2 for a wrong\n"
         "command line.\n";
}

std::string UsageHint() {
  return "Usage: quelvan-cli [-nrpqv] [-j N] [-o DIR] FILE...\n"
         "Try 'quelvan-cli --help' for more information.\n";
}
