// The window program's process set-up, run in child processes that start
// with some standard descriptors closed or under a file size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "shell/ProcessSetup.h"

namespace {

// Runs body in a child process and returns its exit status, or -1 when it
// did not exit normally (a signal ended it).
template <typename Body>
int RunInChild(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child == -1 || waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsDevNull(int descriptor) {
  struct stat opened {}, null {};
  return fstat(descriptor, &opened) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(opened.st_mode) &&
         opened.st_rdev == null.st_rdev;
}

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};
void PrintTo(const ClosedCase& value, std::ostream* out) { *out << value.name; }

class ProcessSetupClosed : public testing::TestWithParam<ClosedCase> {};

// Child exit codes: 0 all well, 10 + n descriptor n is not /dev/null,
// 20 + n an open descriptor n was replaced, 30 a new file got a standard
// number, 40 the set-up failed.
TEST_P(ProcessSetupClosed, ClosedDescriptorsLeadToDevNullAndNewFilesGetHigherNumbers) {
  const std::vector<int> closed = GetParam().closed;
  const int status = RunInChild([&closed] {
    // Every standard descriptor that stays open becomes a pipe, to see that
    // it is left alone.
    int pipes[2];
    if (pipe(pipes) != 0) return 50;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) dup2(pipes[1], descriptor);
    for (int descriptor : closed) close(descriptor);
    if (!PrepareProcess()) return 40;
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
      const bool wasClosed = std::find(closed.begin(), closed.end(), descriptor) != closed.end();
      if (wasClosed && !IsDevNull(descriptor)) return 10 + descriptor;
      struct stat kept {};
      if (!wasClosed && (fstat(descriptor, &kept) != 0 || !S_ISFIFO(kept.st_mode))) return 20 + descriptor;
    }
    char name[] = "/tmp/quelvan-setup-XXXXXX";
    const int file = mkstemp(name);
    unlink(name);
    return file > 2 ? 0 : 30;
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ProcessSetupClosed,
    testing::Values(ClosedCase{"None", {}}, ClosedCase{"Input", {0}}, ClosedCase{"Output", {1}},
                    ClosedCase{"Error", {2}}, ClosedCase{"OutputAndError", {1, 2}},
                    ClosedCase{"All", {0, 1, 2}}),
    [](const testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

// Under a file size limit a write beyond it fails with EFBIG and the
// program lives on; without the set-up the signal would end the child.
TEST(ProcessSetup, WriteBeyondTheFileSizeLimitFailsInsteadOfEndingTheProgram) {
  const int status = RunInChild([] {
    if (!PrepareProcess()) return 40;
    const rlimit limit{16, 16};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 50;
    char name[] = "/tmp/quelvan-setup-XXXXXX";
    const int file = mkstemp(name);
    unlink(name);
    const char bytes[32] = {};
    if (write(file, bytes, sizeof bytes) != 16) return 1;
    errno = 0;
    if (write(file, bytes, sizeof bytes) != -1 || errno != EFBIG) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
