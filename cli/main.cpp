// quelvan-cli: makes picture files smaller from a terminal or a script, with
// one line of report per file and a summary.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/FileJob.h"
#include "cli/FileList.h"
#include "cli/JsonReport.h"
#include "cli/NameList.h"
#include "cli/OutputFolder.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/RunFiles.h"
#include "optimize/Optimize.h"
#include "readers/Formats.h"
#include "writers/replace/Interrupts.h"

namespace {

constexpr const char* kProgram = "quelvan-cli";

void PrintError(const std::string& text) {
  // Whatever is on standard output so far comes first on a shared terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Started
// with one of them closed, the program would otherwise hand that number to
// the first file it opens, and the report would be written into a picture.
bool OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() returns this one.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

// The report line printed and flushed; false when it could not be written.
bool PrintReport(const std::string& text) {
  errno = 0;
  return std::fputs((text + "\n").c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

int TerminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int Run(const CliOptions& options) {
  OutputFolder outputFolder;
  const bool toFolder = !options.outputDir.empty();
  if (toFolder) {
    std::string error;
    if (!outputFolder.Open(options.outputDir, options.dryRun, &error)) {
      PrintError(error);
      return 1;
    }
  }
  std::optional<FileId> excluded;
  if (toFolder) excluded = outputFolder.Exists() ? outputFolder.Id() : FileId{};
  RunTally tally;
  std::vector<FileEntry> files;
  for (FileEntry& entry : ExpandNames(options.files, options.recursive, excluded)) {
    if (entry.skipped) {
      ++tally.skipped;
    } else {
      files.push_back(std::move(entry));
    }
  }
  if (toFolder) AssignOutputs(files, options.outputDir);

  std::optional<ProgressBar> progress;
  if (!options.quiet && files.size() > 1 && isatty(STDERR_FILENO))
    progress.emplace(stderr, TerminalColumns(STDERR_FILENO));

  OptimizeOptions common;
  common.dryRun = options.dryRun;
  common.onlySmaller = options.onlySmaller;
  common.preserveTimes = options.preserveTimes;
  common.overwriteOutput = options.force;
  FileJob job(files, common, toFolder ? &outputFolder : nullptr);
  const FileTask task = [&job](const FileEntry& entry) { return job(entry); };

  int reportError = 0;  // errno of the first report line that could not be written
  RunCallbacks callbacks;
  const auto reportFile = [&](std::size_t index, const FileReport& report) {
    if (options.json) {
      if (!PrintReport(DescribeFileJson(files[index].path, report)) && reportError == 0)
        reportError = errno != 0 ? errno : EIO;
      return;
    }
    const ReportLine line = DescribeFile(files[index].path, report, options.dryRun, options.verbose);
    if (line.isError) {
      PrintError(line.text);
    } else if (options.quiet) {
      return;
    } else if (!PrintReport(line.text) && reportError == 0) {
      reportError = errno != 0 ? errno : EIO;
    }
  };
  callbacks.reported = [&](std::size_t index, const FileReport& report) {
    tally.Add(report);
    if (progress) progress->Clear();
    // A line that cannot even be built (no memory for it) stops the run as
    // an unwritable report does: the files in hand are finished, the reason
    // is said, and no exception ends the process halfway.
    try {
      reportFile(index, report);
    } catch (const std::bad_alloc&) {
      if (reportError == 0) reportError = ENOMEM;
    } catch (const std::exception&) {
      if (reportError == 0) reportError = EINVAL;
    }
  };
  callbacks.keepGoing = [&reportError] { return reportError == 0; };
  callbacks.progressed = [&](std::size_t done, std::size_t total, const std::string& current) {
    if (!progress) return;
    if (done < total) {
      progress->Show(done, total, current);
    } else {
      progress->Clear();
    }
  };
  RunFiles(files, options.jobs, task, callbacks);
  if (progress) progress->Clear();
  outputFolder.RemoveEmpty();

  // Files processed without a word to the reader would be a silent run;
  // stop and say why instead.
  const std::string summary = options.json ? DescribeTallyJson(tally, options.dryRun)
                                           : DescribeTally(tally, options.dryRun);
  if (reportError == 0 && !PrintReport(summary)) reportError = errno != 0 ? errno : EIO;
  if (reportError != 0) {
    PrintError(std::string("write error: ") + std::strerror(reportError));
    return 1;
  }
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
  if (!OpenStandardDescriptors()) return 1;
  // Over a file size limit a write then fails with EFBIG, which fails that
  // file alone, instead of the signal ending the whole run.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader of the report that goes away (`| head`) makes the next report
  // write fail with EPIPE, which ends the run like any failed report write,
  // once the files in hand are finished, instead of the signal ending it in
  // the middle of one.
  std::signal(SIGPIPE, SIG_IGN);
  KeepFreedMemoryForReuse();
  // An interrupting signal that comes while a picture is overwritten in
  // place waits until it is whole and synced.
  HoldInterruptsDuringRewrites();
  CliOptions options = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  int status = 0;
  switch (options.action) {
    case CliAction::Help: std::fputs(HelpText().c_str(), stdout); break;
    case CliAction::Version: std::printf("%s %s\n", kProgram, QUELVAN_VERSION); break;
    case CliAction::UsageError:
      PrintError(options.error);
      std::fputs(UsageHint().c_str(), stderr);
      return 2;
    case CliAction::Run:
      if (const std::string error = AddListedNames(options); !error.empty()) {
        PrintError(error);
        return 1;
      }
      status = Run(options);
      break;
  }
  // Help or version text that did not reach its reader is a failure too.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (options.action == CliAction::Run) return status;  // said already
    const int error = errno;
    std::fprintf(stderr, "%s: write error: %s\n", kProgram, std::strerror(error));
    return 1;
  }
  return status;
}
