#include "cli/RunFiles.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

FileReport ProcessFile(const FileEntry& entry, const OptimizeFunction& optimize) {
  FileReport report;
  if (!entry.refusal.empty()) {
    report.refusal = entry.refusal;
    return report;
  }
  try {
    report.outcome = optimize(entry.path.c_str());
  } catch (const std::bad_alloc&) {
    report.outcome = OptimizeOutcome{};
    report.outcome.loadFailure = LoadFailure::OutOfMemory;
  } catch (const std::exception& error) {
    report.outcome = OptimizeOutcome{};
    report.refusal = error.what();
  }
  return report;
}

namespace {

// State shared between the workers and the thread that reports.
class RunState {
 public:
  RunState(const std::vector<FileEntry>& files, const FileTask& task)
      : files_(files), task_(task), reports_(files.size()) {}

  void Work() {
    std::unique_lock lock(mutex_);
    while (!stopped_ && next_ < files_.size()) {
      const std::size_t index = next_++;
      // Entries are taken in order, so every earlier entry naming the same
      // file is already running or waiting in another worker, ahead in the
      // file's queue. Waiting for the front cannot deadlock and keeps the
      // order of the runs.
      const FileEntry& entry = files_[index];
      const FileId id{entry.device, entry.inode};
      if (entry.identified) {
        std::deque<std::size_t>& queue = queues_[id];
        queue.push_back(index);
        changed_.wait(lock, [&] { return queue.front() == index; });
      }
      current_ = index;
      ++events_;
      changed_.notify_all();
      lock.unlock();
      FileReport report = task_(entry);
      lock.lock();
      if (entry.identified) {
        auto queue = queues_.find(id);
        queue->second.pop_front();
        if (queue->second.empty()) queues_.erase(queue);
      }
      reports_[index] = std::move(report);
      ++done_;
      ++events_;
      changed_.notify_all();
    }
  }

  void Report(const RunCallbacks& callbacks) {
    std::size_t printed = 0;
    std::size_t seen = 0;
    // The first file is under way at once; say so before anything finishes.
    if (callbacks.progressed) callbacks.progressed(0, files_.size(), files_.front().path);
    std::unique_lock lock(mutex_);
    while (printed < files_.size()) {
      changed_.wait(lock, [&] { return events_ != seen; });
      seen = events_;
      const std::size_t done = done_;
      const std::string current = files_[current_].path;
      std::vector<std::pair<std::size_t, FileReport>> ready;
      while (printed < files_.size() && reports_[printed]) {
        ready.emplace_back(printed, std::move(*reports_[printed]));
        reports_[printed].reset();
        ++printed;
      }
      // The callbacks write to the terminal; the workers need not wait for that.
      lock.unlock();
      for (const auto& [index, report] : ready)
        if (callbacks.reported) callbacks.reported(index, report);
      if (callbacks.progressed) callbacks.progressed(done, files_.size(), current);
      lock.lock();
      if (callbacks.keepGoing && !callbacks.keepGoing()) {
        // The workers finish what they hold and take nothing more.
        stopped_ = true;
        return;
      }
    }
  }

 private:
  using FileId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  const std::vector<FileEntry>& files_;
  const FileTask& task_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<FileReport>> reports_;
  // For each file being processed, the entries naming it: the one running,
  // then those waiting, in list order.
  std::map<FileId, std::deque<std::size_t>> queues_;
  std::size_t next_ = 0;
  std::size_t done_ = 0;
  std::size_t current_ = 0;
  std::size_t events_ = 0;  // starts and finishes so far
  bool stopped_ = false;
};

}  // namespace

void RunFiles(const std::vector<FileEntry>& files, int jobs, const FileTask& task,
              const RunCallbacks& callbacks) {
  if (files.empty()) return;
  RunState state(files, task);
  const std::size_t workers = std::clamp<std::size_t>(std::size_t(std::max(jobs, 1)), 1, files.size());
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([&state] { state.Work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked still finish the list; none cannot.
      if (threads.empty()) throw;
      break;
    }
  }
  state.Report(callbacks);
}
