// The line that tells what happened to one file, in English, as the
// command-line tool prints it and the window shows it beside the entry; and
// the counts over a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "optimize/Optimize.h"

struct FileReport {
  OptimizeOutcome outcome;
  // Why the file failed outside the optimiser (copied from the entry, or the
  // text of an exception); empty otherwise.
  std::string refusal;
  // Where the new file is written, when not over the file itself.
  std::string output;
};

// A file name fit for one line of a terminal, and valid UTF-8: a name
// without control characters that is UTF-8 as it is; otherwise quoted for a
// POSIX shell, with each control character and each byte that is not UTF-8
// written as $'\n', $'\t', $'\033', $'\351' and so on ("'a'$'\n''b.bmp'").
std::string EscapeName(const std::string& name);

// Whether text is valid UTF-8 throughout.
bool IsUtf8(const std::string& text);

struct ReportLine {
  bool isError = false;  // errors go to standard error, after the program name
  std::string text;      // "PATH: ...", without the newline
};

// Why a file was left untouched or failed ("too many colours", "No such
// file or directory"); empty for a rewritten file. With verbose, a file the
// reader refused also gets the check that refused it, in parentheses.
std::string DescribeReason(const FileReport& report, bool verbose = false);

// The check that refused a file the reader could open, or empty.
std::string DescribeRefusingCheck(const FileReport& report);

// The one line for a file: its depths, colours and sizes when rewritten, why
// it was left untouched, or why it could not be read or written. The path is
// escaped as EscapeName does.
ReportLine DescribeFile(const std::string& path, const FileReport& report, bool dryRun,
                        bool verbose = false);

// Counts over the whole run.
struct RunTally {
  std::size_t rewritten = 0;
  std::size_t untouched = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;  // passed over in folders, not counted among the files
  std::int64_t bytesSaved = 0;  // old sizes minus new sizes of the rewritten files

  void Add(const FileReport& report);
  std::size_t Files() const { return rewritten + untouched + failed; }
};
