// Runs a piece of a test in a forked child, so that a hang, a crash or an
// allocation far beyond what the input backs ends the child and not the
// test program.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct ChildLimits {
  // The child is killed by SIGALRM if it is still running after this many
  // seconds. A guard against hangs, far above the time the work needs; the
  // test fails on the signal, never on a measured duration.
  unsigned alarmSeconds = 30;
  // When non-zero, the child may hold at most this many bytes more than it
  // held when it started. Without AddressSanitizer the address space is
  // limited (an allocation beyond it fails); under AddressSanitizer, whose
  // shadow memory makes that limit unusable, an allocation hook counts the
  // live heap. Either way the child ends with kMemoryCapExit.
  std::size_t memoryCap = 0;
};

inline constexpr int kMemoryCapExit = 86;

struct ChildResult {
  bool exited = false;  // ended by _exit, with exitCode
  int exitCode = -1;
  int signal = 0;      // the signal that ended it, if one did
  std::string output;  // what the body returned, when it returned

  bool Ok() const { return exited && exitCode == 0; }
};

// Runs body() in a child under the limits and returns how the child ended
// and the string the body returned. std::bad_alloc in the child counts as
// reaching the memory cap.
ChildResult RunInChild(const std::function<std::string()>& body, const ChildLimits& limits = {});

// "exit 0", "exit 86", "signal 14": for failure messages.
std::string DescribeEnd(const ChildResult& result);
