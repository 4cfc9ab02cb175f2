/*
 * Forks a child that runs a test body under a time alarm and an optional memory cap, and reports
 * how the child ended along with the string the body sent back through a pipe. The cap is enforced
 * in one of two ways, chosen at compile time. Under AddressSanitizer, a malloc and free hook pair
 * keeps a running count of live heap bytes and ends the child when the count passes the cap.
 * Otherwise the address-space limit is set to what is in use now plus the cap. The child's own
 * code always leaves through _exit with a code naming the cause, so none of the parent's
 * destructors or atexit handlers run twice.
 */
#include "tests/support/ChildProcess.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define QUELVAN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUELVAN_TEST_ASAN 1
#endif
#endif

#ifdef QUELVAN_TEST_ASAN
extern "C" {
// AddressSanitizer's interface functions, declared here by hand; the runtime supplies them when
// the build is sanitized.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace {

#ifdef QUELVAN_TEST_ASAN
// Signed: memory allocated before the hooks were installed may be freed.
std::ptrdiff_t liveBytes = 0;
std::ptrdiff_t liveCap = 0;

// Counts the requested size. Leaving with _exit from inside the hook means the program never sees
// a pointer past the cap.
void CountMalloc(const volatile void*, std::size_t size) {
  liveBytes += std::ptrdiff_t(size);
  // Ends the child before the caller can touch the memory.
  if (liveBytes > liveCap) _exit(kMemoryCapExit);
}

// The size comes from the runtime, because the free hook is not told how large the block was.
void CountFree(const volatile void* p) {
  liveBytes -= std::ptrdiff_t(__sanitizer_get_allocated_size(p));
}

void CapMemory(std::size_t cap) {
  liveCap = std::ptrdiff_t(cap);
  // The cap must be stored before the hooks go in, or the first counted malloc would compare
  // against zero.
  __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree);
}
#else
// Address space in use now, from /proc/self/statm (first field, in pages).
std::size_t AddressSpaceInUse() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  // A failure to measure is reported as kMemoryCapExit + 1, apart from the cap's own code, so it
  // cannot pass as a reached cap.
  if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) _exit(kMemoryCapExit + 1);
  std::fclose(statm);
  return pages * std::size_t(sysconf(_SC_PAGESIZE));
}

void CapMemory(std::size_t cap) {
  // The soft limit is relative: for example, 40 MB in use and a 10 MB cap gives 50 MB. The hard
  // limit stays unlimited.
  const rlimit limit{AddressSpaceInUse() + cap, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(kMemoryCapExit + 1);
}
#endif

// Loops over short writes and retries on EINTR. A zero or failed write gives false, which the
// child reports as kMemoryCapExit + 2.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

}  // namespace

ChildResult RunInChild(const std::function<std::string()>& body, const ChildLimits& limits) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  // Flushes every stdio buffer before forking, so text the parent has buffered is not written a
  // second time by a child that flushes its copy.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(pipeFds[0]);
    // Starts the alarm before the cap, so a hang while setting the cap is also ended by SIGALRM.
    alarm(limits.alarmSeconds);
    if (limits.memoryCap != 0) CapMemory(limits.memoryCap);
    int code = 0;
    try {
      const std::string output = body();
      code = WriteAll(pipeFds[1], output) ? 0 : kMemoryCapExit + 2;
    } catch (const std::bad_alloc&) {
      code = kMemoryCapExit;
    } catch (...) {
      // Any other exception is kept apart from bad_alloc as kMemoryCapExit + 3.
      code = kMemoryCapExit + 3;
    }
    _exit(code);
  }
  // The parent must close its write end, or the read loop would never see end of file after the
  // child exits.
  close(pipeFds[1]);
  ChildResult result;
  char buffer[4096];
  // Reads to end of file before waiting, so a child writing more than the pipe holds is not left
  // blocked while the parent waits for it.
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, std::size_t(n));
  }
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child that neither exited nor was signalled leaves exited false and signal 0.
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string DescribeEnd(const ChildResult& result) {
  if (result.exited) return "exit " + std::to_string(result.exitCode);
  return "signal " + std::to_string(result.signal);
}
