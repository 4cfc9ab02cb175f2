// Running a program as a user would, for the tests of the command-line tool.
#pragma once

#include <string>
#include <vector>

struct CliResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] with argv in folder, standard input from the file stdinPath,
// standard output and error captured in files. A program that cannot be
// started fails the test and gives status -1.
CliResult RunProgram(const std::string& folder, const std::vector<std::string>& argv,
                     const std::string& stdinPath = "/dev/null");
