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
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/FileList.h"
#include "cli/JsonReport.h"
#include "cli/NameList.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/RunFiles.h"
#include "optimize/Optimize.h"
#include "readers/Formats.h"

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

// Folders made below the output folder during the run, so that those left
// empty (every file in them untouched) can go again at the end.
class OutputFolders {
 public:
  // root: the output folder, in any spelling.
  explicit OutputFolders(const std::string& root)
      : root_((std::filesystem::path(root) / "x").lexically_normal().parent_path()) {}

  // Makes the folders between the output folder and file; errno on failure.
  int MakeParents(const std::string& file) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    const std::filesystem::path relative = parent.lexically_relative(root_);
    std::lock_guard lock(mutex_);
    std::filesystem::path folder = root_;
    for (const std::filesystem::path& part : relative) {
      if (part == ".") continue;
      folder /= part;
      if (mkdir(folder.c_str(), 0777) == 0) {
        made_.push_back(folder.string());
      } else if (errno != EEXIST) {
        return errno;
      }
    }
    return 0;
  }

  // Removes the folders made that are still empty, the deepest first.
  void RemoveEmpty() {
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) rmdir(folder->c_str());
  }

 private:
  std::filesystem::path root_;
  std::mutex mutex_;
  std::vector<std::string> made_;
};

// Gives each file to process its place in the output folder: its name, or
// its path below the folder it was found in, with the extension its format
// gives outputs (".bmp" for the PNM family). A file whose place an earlier
// one took is refused.
void AssignOutputs(std::vector<FileEntry>& files, const std::string& folder) {
  std::map<std::string, std::string> taken;  // output -> the file that goes there
  for (FileEntry& entry : files) {
    if (!entry.refusal.empty() || entry.skipped) continue;
    std::filesystem::path name = entry.relative;
    if (entry.format != nullptr && entry.format->outputExtension != nullptr)
      name.replace_extension(entry.format->outputExtension);
    entry.output = (std::filesystem::path(folder) / name).lexically_normal().string();
    const auto [first, isNew] = taken.emplace(entry.output, entry.path);
    if (!isNew) entry.refusal = EscapeName(entry.output) + " is also the output of " + EscapeName(first->second);
  }
}

// Makes the output folder when it is missing and returns its identity; in a
// dry run a missing folder is only named, with an identity no folder has.
// Prints the error and returns nothing when the folder cannot be had.
std::optional<FileId> PrepareOutputFolder(const std::string& folder, bool dryRun) {
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      PrintError(EscapeName(folder) + ": " + std::strerror(errno));
      return std::nullopt;
    }
    if (dryRun) return FileId{};
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && stat(folder.c_str(), &status) != 0) error.assign(errno, std::generic_category());
    if (error) {
      PrintError(EscapeName(folder) + ": " + error.message());
      return std::nullopt;
    }
  }
  if (!S_ISDIR(status.st_mode)) {
    PrintError(EscapeName(folder) + ": " + std::strerror(ENOTDIR));
    return std::nullopt;
  }
  return FileId{status.st_dev, status.st_ino};
}

int Run(const CliOptions& options) {
  std::optional<FileId> outputFolder;
  if (!options.outputDir.empty()) {
    outputFolder = PrepareOutputFolder(options.outputDir, options.dryRun);
    if (!outputFolder) return 1;
  }
  RunTally tally;
  std::vector<FileEntry> files;
  for (FileEntry& entry : ExpandNames(options.files, options.recursive, outputFolder)) {
    if (entry.skipped) {
      ++tally.skipped;
    } else {
      files.push_back(std::move(entry));
    }
  }
  if (outputFolder) AssignOutputs(files, options.outputDir);
  OutputFolders madeFolders(options.outputDir);

  std::optional<ProgressBar> progress;
  if (!options.quiet && files.size() > 1 && isatty(STDERR_FILENO))
    progress.emplace(stderr, TerminalColumns(STDERR_FILENO));

  OptimizeOptions common;
  common.dryRun = options.dryRun;
  common.onlySmaller = options.onlySmaller;
  common.preserveTimes = options.preserveTimes;
  common.overwriteOutput = options.force;
  const FileTask task = [&](const FileEntry& entry) {
    OptimizeOptions own = common;
    if (!entry.output.empty() && entry.refusal.empty()) {
      own.outputPath = entry.output.c_str();
      struct stat status;
      if (stat(entry.output.c_str(), &status) == 0 && status.st_dev == entry.device &&
          status.st_ino == entry.inode) {
        FileReport report;
        report.refusal = "its output " + EscapeName(entry.output) + " is the file itself";
        return report;
      }
      if (!options.dryRun) {
        if (const int error = madeFolders.MakeParents(entry.output); error != 0) {
          FileReport report;
          report.output = entry.output;
          report.outcome.result = OptimizeResult::WriteFailed;
          report.outcome.systemError = error;
          return report;
        }
      }
    }
    FileReport report =
        ProcessFile(entry, [&own](const char* path) { return OptimizeFile(path, own); });
    report.output = entry.output;
    return report;
  };

  int reportError = 0;  // errno of the first report line that could not be written
  RunCallbacks callbacks;
  callbacks.reported = [&](std::size_t index, const FileReport& report) {
    tally.Add(report);
    if (progress) progress->Clear();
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
  madeFolders.RemoveEmpty();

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
