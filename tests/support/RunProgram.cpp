/*
 * Starts a program with posix_spawn, without searching PATH, in the given folder, with its three
 * standard streams redirected to files, waits for it, and returns its status and captured output.
 */
#include "tests/support/RunProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

extern char** environ;

CliResult RunProgram(const std::string& folder, const std::vector<std::string>& argv,
                     const std::string& stdinPath) {
  // The captured output lives in a temporary folder that is removed when the function returns,
  // after both files have been read.
  TempDir capture;
  const std::string outPath = capture.File("out");
  const std::string errPath = capture.File("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The change of directory happens in the child only; the test's own working directory stays as
  // it is.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The arguments are copied because posix_spawn takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  CliResult result;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << args[0];
    return result;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A signal is folded into the status as a shell reports it, for example 128 + 9 = 137 for
  // SIGKILL.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out = AsText(ReadFile(outPath));
  result.err = AsText(ReadFile(errPath));
  return result;
}
