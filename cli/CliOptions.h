// The command line of quelvan-cli: options and the files they apply to.
#pragma once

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

struct CliOptions {
  CliAction action = CliAction::Run;
  bool dryRun = false;
  bool recursive = false;
  bool quiet = false;
  int jobs = 1;
  std::vector<std::string> files;  // in the order given
  std::string error;               // set with UsageError, without the program name
};

// Reads the arguments after the program name. Options may come before, after
// and between files; "--" makes every later argument a file. Short options
// combine ("-nq", "-j4", "-rj 4"); --jobs takes "--jobs N" or "--jobs=N".
// --help and --version stop the reading where they stand.
CliOptions ParseArguments(const std::vector<std::string>& args);

// The full text printed by --help.
std::string HelpText();

// The lines printed on standard error after a usage error.
std::string UsageHint();
