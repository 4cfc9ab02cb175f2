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

int BreakSignal() { return SIGRTMIN + 3; }

void OnBreak(int, siginfo_t* info, void*) {
  const int fd = info != nullptr ? info->si_fd : -1;
  if (fd >= 0 && fd < kTracked)
    broken[fd].store(true);
  else
    brokenUntracked.store(true);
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
  return fcntl(fd, F_SETLEASE, type) == 0 ? 0 : errno;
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

void FileLease::Release() {
  if (fd_ < 0) return;
  (void)fcntl(fd_, F_SETLEASE, F_UNLCK);
  if (owned_) close(fd_);
  fd_ = -1;
  owned_ = false;
}
