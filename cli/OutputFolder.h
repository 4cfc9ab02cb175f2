// The folder that -o names: where each file's new BMP goes, and the folders
// made below it on the way. Every folder below it is reached one name at a
// time from the folder's own descriptor, never followed through a symbolic
// link, so nothing is written outside it whatever is put inside it.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "cli/FileList.h"

// Gives each file to process its place in the output folder: its name, or
// its path below the folder it was found in, with the extension its format
// gives outputs (".bmp" for the PNM family) (entry.outputName, and entry.output for the report). A file
// whose place an earlier one took is refused.
void AssignOutputs(std::vector<FileEntry>& files, const std::string& folder);

// The folder of one new file, open, and the file's name in it.
struct OutputPlace {
  // An open descriptor for the caller to close; -1 with error 0 in a dry run
  // where the folder is still to be made.
  int folder = -1;
  std::string name;
  // errno when the place cannot be had; ELOOP when a symbolic link stands
  // on the way or at the name itself, which `link` then names (as a path
  // that starts with the output folder's).
  int error = 0;
  std::string link;
  // Something already stands at the name, with this identity.
  bool exists = false;
  FileId existing{};
};

// The calls that put a made folder's entry on the disk, so that tests can
// watch and fail them.
struct FolderSyncCalls {
  int (*fsync)(int fd);
  int (*syncfs)(int fd);
};

class OutputFolder {
 public:
  explicit OutputFolder(const FolderSyncCalls& calls = {::fsync, ::syncfs}) : calls_(calls) {}
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Opens the folder named (a symbolic link the user names is followed),
  // making it and any missing folder above it unless dryRun; a dry run only
  // names a missing folder. The parent of each folder made is synced, so
  // that the new folder, and the files it is to hold, outlive a crash. On
  // failure, false and *error is the line to print ("out: Not a directory").
  bool Open(const std::string& path, bool dryRun, std::string* error);

  // Whether the folder exists (false only in a dry run that would make it),
  // and its identity then.
  bool Exists() const { return fd_ >= 0; }
  FileId Id() const { return id_; }

  // The place of outputName (a relative path as AssignOutputs gives it): the
  // folders on the way opened one at a time without following a symbolic
  // link, those missing made when make is set (each synced into its parent)
  // and passed over otherwise. Safe to call from several threads at once.
  OutputPlace Reach(const std::string& outputName, bool make);

  // Removes every folder the run made that is empty, the deepest first: the
  // output folder itself and the folders above it too when the run made them.
  void RemoveEmpty();

 private:
  // Syncs the folder `parent`, so that the entry of the folder `child` just
  // made in it is on the disk; 0 or errno.
  int SyncParent(int parent, int child) const;

  FolderSyncCalls calls_;
  std::string path_;  // as the user gave it
  int fd_ = -1;
  FileId id_{};
  std::vector<std::string> madeAbove_;  // the folder and those above it, in the order made
  std::mutex mutex_;
  std::vector<std::string> madeBelow_;  // relative to the folder, in the order made
};
