#include "core/SortThreads.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Beyond this many helpers the sort is bound by memory, not by processors.
constexpr int kMaxHelpers = 63;

// One call of RunPieces. Pieces are taken by counting up `next`; whoever
// takes a number past the end stops.
struct Job {
  void (*piece)(void* context, int k);
  void* context;
  int count;
  std::atomic<int> next{0};
  int helpers = 0;  // helpers handed this job and not yet done with it

  void Work() {
    for (int k = next.fetch_add(1, std::memory_order_relaxed); k < count;
         k = next.fetch_add(1, std::memory_order_relaxed))
      piece(context, k);
  }
};

class Helpers {
 public:
  explicit Helpers(int threads) : owner_(getpid()) {
    tickets_.reserve(std::size_t(std::max(threads, 0)));
    for (int k = 0; k < threads; ++k) {
      try {
        std::thread(&Helpers::Serve, this).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers; the callers do the rest
      }
      std::lock_guard lock(mutex_);
      ++idle_;
    }
  }

  void Run(Job& job) {
    int asked = 0;
    // After fork only the forking thread exists; the helpers stay behind.
    if (getpid() == owner_) {
      std::lock_guard lock(mutex_);
      asked = std::min(idle_, job.count - 1);
      idle_ -= asked;
      job.helpers = asked;
      for (int k = 0; k < asked; ++k) tickets_.push_back(&job);
    }
    if (asked > 0) wake_.notify_all();
    job.Work();
    if (asked == 0) return;

    std::unique_lock lock(mutex_);
    // Every piece is taken by now. A helper that has not yet woken up for
    // this job is not waited for: its ticket is taken back.
    const auto unclaimed = std::remove(tickets_.begin(), tickets_.end(), &job);
    const int taken = int(tickets_.end() - unclaimed);
    tickets_.erase(unclaimed, tickets_.end());
    idle_ += taken;
    job.helpers -= taken;
    finished_.wait(lock, [&job] { return job.helpers == 0; });
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !tickets_.empty(); });
      Job* job = tickets_.back();
      tickets_.pop_back();
      lock.unlock();
      job->Work();
      lock.lock();
      ++idle_;
      if (--job->helpers == 0) finished_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<Job*> tickets_;  // one per helper asked for and not yet woken
  int idle_ = 0;
};

}  // namespace

int SortProcessors() {
  static const int processors = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
  }();
  return processors;
}

void RunPieces(int count, void (*piece)(void* context, int k), void* context) {
  Job job{piece, context, count};
  if (count <= 1) {
    job.Work();
    return;
  }
  // Made on first use and never destroyed: its threads wait on it until the
  // process ends.
  static Helpers* const helpers = new Helpers(std::min(SortProcessors() - 1, kMaxHelpers));
  helpers->Run(job);
}
