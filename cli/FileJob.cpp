/*
 * Processes entries of the file list, possibly on several threads, opening each walked folder's
 * descriptor once and sharing it among that folder's files. The constructor counts the files each
 * folder will see; operator() acquires the folder under the mutex, hands the entry to Process, and
 * releases it, the last release closing the descriptor. Process reaches the -o place when there is
 * one, refuses an output that is a link or the input itself, and passes both descriptors on to
 * OptimizeFile.
 */
#include "cli/FileJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cli/Report.h"

namespace {

FileReport Refusal(std::string why) {
  FileReport report;
  report.refusal = std::move(why);
  return report;
}

}  // namespace

FileJob::FileJob(const std::vector<FileEntry>& files, const OptimizeOptions& common, OutputFolder* output)
    : common_(common), output_(output) {
  // Only entries that will be optimised are counted: refused and skipped entries never acquire
  // their folder.
  for (const FileEntry& entry : files)
    if (entry.folder && entry.refusal.empty() && !entry.skipped) ++folders_[entry.folder.get()].remaining;
}

FileJob::~FileJob() {
  for (auto& [folder, state] : folders_)
    if (state.fd >= 0) close(state.fd);
}

int FileJob::AcquireFolder(const WalkedFolder* folder, int* error) {
  std::lock_guard lock(mutex_);
  Folder& state = folders_[folder];
  // Reached on first use; a folder whose files were all done is reached
  // again should another of its files come after all.
  if (state.fd < 0 && state.error == 0) {
    state.fd = ReachWalkedFolder(*folder);
    // A failure is kept, so later files of the folder report the same error without another
    // attempt.
    state.error = state.fd < 0 ? errno : 0;
  }
  *error = state.error;
  return state.fd;
}

void FileJob::ReleaseFolder(const WalkedFolder* folder) {
  std::lock_guard lock(mutex_);
  Folder& state = folders_[folder];
  if (state.remaining > 0) --state.remaining;
  if (state.remaining == 0 && state.fd >= 0) {
    close(state.fd);
    state.fd = -1;
  }
}

FileReport FileJob::operator()(const FileEntry& entry) {
  // Refused entries and files named on the command line use paths relative to the working folder.
  if (!entry.refusal.empty() || !entry.folder) return Process(entry, AT_FDCWD);
  int error = 0;
  const int folder = AcquireFolder(entry.folder.get(), &error);
  FileReport report;
  if (folder < 0) {
    // ReachWalkedFolder gives ESTALE when the path now leads to a different folder, a link or a
    // file.
    report = error == ESTALE ? Refusal("its folder " + EscapeName(entry.folder->path) +
                                       " was moved or replaced during the run; left as it is")
                             : Refusal(EscapeName(entry.folder->path) + ": " + std::strerror(error));
  } else {
    report = Process(entry, folder);
  }
  // Released whether or not the folder was reached, so its count still falls to zero.
  ReleaseFolder(entry.folder.get());
  return report;
}

FileReport FileJob::Process(const FileEntry& entry, int folder) {
  OptimizeOptions own = common_;
  own.folder = folder;
  const std::string& path = folder == AT_FDCWD ? entry.path : entry.name;
  // Owns the output name, since own.outputPath points into it and must stay valid through
  // OptimizeFile.
  std::string outputName;
  int outputFolder = -1;
  if (output_ != nullptr && entry.refusal.empty()) {
    OutputPlace place = output_->Reach(entry.outputName, !common_.dryRun);
    outputFolder = place.folder;
    FileReport failed;
    failed.output = entry.output;
    if (place.error == ELOOP) {
      failed.refusal = EscapeName(place.link) + " is a symbolic link";
    } else if (place.error != 0) {
      failed.outcome.result = OptimizeResult::WriteFailed;
      failed.outcome.systemError = place.error;
    } else if (place.exists && place.existing == FileId{entry.device, entry.inode}) {
      failed.refusal = "its output " + EscapeName(entry.output) + " is the file itself";
    }
    // Each early return closes the output folder's descriptor first.
    if (!failed.refusal.empty() || place.error != 0) {
      if (outputFolder >= 0) close(outputFolder);
      return failed;
    }
    // A dry run whose folder is still to be made looks for nothing there.
    outputName = outputFolder >= 0 ? std::move(place.name) : entry.output;
    own.outputFolder = outputFolder >= 0 ? outputFolder : AT_FDCWD;
    own.outputPath = outputName.c_str();
  }
  FileReport report = ProcessFile(entry, [&own, &path](const char*) { return OptimizeFile(path.c_str(), own); });
  report.output = entry.output;
  if (outputFolder >= 0) close(outputFolder);
  return report;
}
