// The command line of quelvan-cli: options and the files they apply to.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class CliAction {
  Run,         // process the files
  Help,        // print the help text and stop
  Version,     // print the version and stop
  UsageError,  // the command line is wrong; error says how
};

// Largest number of files processed at once.
inline constexpr int kMaxJobs = 256;

// A file that lists more names to process (--files-from).
struct NameListSource {
  std::string path;       // "-" for standard input
  std::size_t position;   // how many names of the command line come before its names
};

struct CliOptions {
  CliAction action = CliAction::Run;
  bool dryRun = false;
  bool recursive = false;
  bool quiet = false;
  bool verbose = false;  // say which check refused a file
  bool preserveTimes = false;
  bool onlySmaller = false;
  bool json = false;
  bool force = false;
  std::string outputDir;  // empty: files are rewritten in place
  int jobs = 1;           // by default the processors this process may use
  std::vector<std::string> files;  // in the order given
  std::vector<NameListSource> nameLists;  // in the order given
  bool nullSeparated = false;  // the lists' names end with NUL bytes, not line feeds
  std::string error;               // set with UsageError, without the program name
};

// Reads the arguments after the program name. Options may come before, after
// and between files; "--" makes every later argument a file. Short options
// combine ("-nq", "-j4", "-rj 4", "-o out"); --jobs and --output-dir take
// their value as the next argument or after "=", and so does --files-from,
// which may be given more than once (standard input only once).
// --help and --version stop the reading where they stand.
CliOptions ParseArguments(const std::vector<std::string>& args);

// The processors this process may run on (at least 1, at most kMaxJobs).
int AvailableProcessors();

// The full text printed by --help.
std::string HelpText();

// The lines printed on standard error after a usage error.
std::string UsageHint();
