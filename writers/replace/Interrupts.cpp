#include "writers/replace/Interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP};

// The overwrites in flight, times two, plus one once a signal waits: one
// word, so that the handler and the end of the last overwrite cannot both
// miss the other.
std::atomic<unsigned> state{0};
constexpr unsigned kWaiting = 1;
constexpr unsigned kOne = 2;
std::atomic<int> waitingSignal{0};

[[noreturn]] void EndAsAsked(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  // Should the signal be ignored after all, the process still ends.
  _exit(128 + signal);
}

void OnSignal(int signal) {
  int expected = 0;
  waitingSignal.compare_exchange_strong(expected, signal);
  unsigned now = state.load();
  while (true) {
    if (now / kOne == 0) EndAsAsked(waitingSignal.load());
    if (state.compare_exchange_weak(now, now | kWaiting)) return;
  }
}

}  // namespace

void HoldInterruptsDuringRewrites() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kHeld) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (const int signal : kHeld) {
    // A signal the process was started ignoring (SIGHUP under nohup, SIGINT
    // for a background job) stays ignored.
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

InterruptHold::InterruptHold() { state.fetch_add(kOne); }

InterruptHold::~InterruptHold() {
  const unsigned before = state.fetch_sub(kOne);
  if (before / kOne == 1 && (before & kWaiting) != 0) EndAsAsked(waitingSignal.load());
}
