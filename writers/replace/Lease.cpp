#include "writers/replace/Lease.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

// One flag per descriptor number; a break on a higher number raises them
// all, so that it is never missed.
constexpr int kTracked = 4096;
std::atomic<bool> broken[kTracked];
std::atomic<bool> brokenUntracked{false};
// Leases given up as soon as they break. Until the commit is under way a
// break abandons the rewrite anyway, so the other program need not wait for
// the whole picture to be read, counted and written before its open
// returns. From the commit's last check on (KeepThroughBreaks) a lease is
// kept until the commit is done, so that the other program's write lands
// after it.
std::atomic<bool> releaseOnBreak[kTracked];

int BreakSignal() { return SIGRTMIN + 3; }

void OnBreak(int, siginfo_t* info, void*) {
  const int fd = info != nullptr ? info->si_fd : -1;
  if (fd >= 0 && fd < kTracked) {
    broken[fd].store(true);
    if (releaseOnBreak[fd].load()) {
      const int saved = errno;
      (void)fcntl(fd, F_SETLEASE, F_UNLCK);  // fcntl is async-signal-safe
      errno = saved;
    }
  } else {
    brokenUntracked.store(true);
  }
}

bool InstallHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnBreak;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(BreakSignal(), &action, nullptr) == 0;
}

int TakeLease(int fd, int type) {
  static const bool installed = InstallHandler();
  if (!installed) return ENOSYS;
  if (fd < kTracked)
    broken[fd].store(false);
  else
    brokenUntracked.store(false);
  if (fcntl(fd, F_SETSIG, BreakSignal()) != 0) return errno;
  if (fd < kTracked) releaseOnBreak[fd].store(true);
  if (fcntl(fd, F_SETLEASE, type) == 0) return 0;
  const int error = errno;
  if (fd < kTracked) releaseOnBreak[fd].store(false);
  return error;
}

}  // namespace

FileLease::~FileLease() { Release(); }

int FileLease::TakeRead(int fd) {
  Release();
  const int error = TakeLease(fd, F_RDLCK);
  if (error != 0) {
    close(fd);
    return error;
  }
  fd_ = fd;
  owned_ = true;
  return 0;
}

int FileLease::MoveToWriter(int fd) {
  Release();
  const int error = TakeLease(fd, F_WRLCK);
  if (error == 0) fd_ = fd;
  return error;
}

bool FileLease::Broken() const {
  if (fd_ < 0) return false;
  return brokenUntracked.load() || (fd_ < kTracked && broken[fd_].load());
}

bool FileLease::KeepThroughBreaks() {
  if (fd_ < 0) return true;
  // The flag goes down before the break is looked at, and the handler
  // raises the break before it looks at the flag: either the break is seen
  // here, or the handler keeps the lease.
  if (fd_ < kTracked) releaseOnBreak[fd_].store(false);
  return !Broken();
}

void FileLease::Release() {
  if (fd_ < 0) return;
  if (fd_ < kTracked) releaseOnBreak[fd_].store(false);
  (void)fcntl(fd_, F_SETLEASE, F_UNLCK);
  if (owned_) close(fd_);
  fd_ = -1;
  owned_ = false;
}
