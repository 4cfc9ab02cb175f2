// quelvan-cli: makes picture files smaller from a terminal or a script, with
// one line of report per file and a summary.
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/FileList.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/RunFiles.h"
#include "core/Optimize.h"

namespace {

constexpr const char* kProgram = "quelvan-cli";

void PrintError(const std::string& text) {
  // Whatever is on standard output so far comes first on a shared terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

int TerminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int Run(const CliOptions& options) {
  const std::vector<FileEntry> files = ExpandFiles(options.files, options.recursive);
  std::optional<ProgressBar> progress;
  if (!options.quiet && files.size() > 1 && isatty(STDERR_FILENO))
    progress.emplace(stderr, TerminalColumns(STDERR_FILENO));

  OptimizeOptions optimizeOptions;
  optimizeOptions.dryRun = options.dryRun;
  const OptimizeFunction optimize = [&optimizeOptions](const char* path) {
    return OptimizeFile(path, optimizeOptions);
  };
  const FileTask task = [&optimize](const FileEntry& entry) { return ProcessFile(entry, optimize); };

  RunTally tally;
  RunCallbacks callbacks;
  callbacks.reported = [&](std::size_t index, const FileReport& report) {
    tally.Add(report);
    const ReportLine line = DescribeFile(files[index].path, report, options.dryRun);
    if (!line.isError && options.quiet) return;
    if (progress) progress->Clear();
    if (line.isError) {
      PrintError(line.text);
    } else {
      std::printf("%s\n", line.text.c_str());
      std::fflush(stdout);
    }
  };
  callbacks.progressed = [&](std::size_t done, std::size_t total, const std::string& current) {
    if (!progress) return;
    if (done < total) {
      progress->Show(done, total, current);
    } else {
      progress->Clear();
    }
  };
  RunFiles(files, options.jobs, task, callbacks);

  std::printf("%s\n", DescribeTally(tally, options.dryRun).c_str());
  return ExitStatus(tally);
}

// Every file takes a key array of 4 bytes per pixel twice in turn, once for
// the colour census and once for the writer. By default each is mapped
// afresh and handed back when freed, so its pages are faulted in and zeroed
// again every time: for a 12-megapixel picture that is a fifth of the run.
// One heap that keeps what is freed lets the writer, and the next file, reuse
// the census's pages; the peak stays the same.
void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  KeepFreedMemoryForReuse();
  const CliOptions options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  int status = 0;
  switch (options.action) {
    case CliAction::Help: std::fputs(HelpText().c_str(), stdout); break;
    case CliAction::Version: std::printf("%s %s\n", kProgram, QUELVAN_VERSION); break;
    case CliAction::UsageError:
      PrintError(options.error);
      std::fputs(UsageHint().c_str(), stderr);
      return 2;
    case CliAction::Run: status = Run(options); break;
  }
  // A report that did not reach its reader (on a full disk, say) is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    std::fprintf(stderr, "%s: write error: %s\n", kProgram, std::strerror(error));
    return status == 0 ? 1 : status;
  }
  return status;
}
