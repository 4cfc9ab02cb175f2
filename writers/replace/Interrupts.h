// SIGINT, SIGTERM and SIGHUP held while a file is overwritten in place.
//
// An in-place rewrite that is stopped half-way leaves a damaged file until
// the next run puts its old bytes back. Once the handlers are installed, such
// a signal that arrives while any thread is overwriting a file waits until
// every overwrite in flight is complete and synced; then the signal's
// default action is restored and the signal raised again, so that the
// process ends as it would have, with the same exit status. A signal that
// arrives while nothing is overwritten does the same at once.
#pragma once

// Installs the handlers, except for a signal that is ignored already; the
// command-line tool and the window call it once at start-up, before any file
// is processed. Without it the signals keep their usual effect.
void HoldInterruptsDuringRewrites();

// Marks an overwrite in flight for as long as it lives.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};
