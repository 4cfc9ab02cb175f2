// The work done for one entry of the list: the folder it was found in
// reached again, the place of its output found, and the file optimised
// through their descriptors, never through a path another program could
// have redirected since the walk.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "cli/FileList.h"
#include "cli/OutputFolder.h"
#include "cli/RunFiles.h"
#include "optimize/Optimize.h"

class FileJob {
 public:
  // files: the whole list, so that each folder's descriptor is held from its
  // first file to its last. output: the -o folder, or null.
  FileJob(const std::vector<FileEntry>& files, const OptimizeOptions& common, OutputFolder* output);
  ~FileJob();
  FileJob(const FileJob&) = delete;
  FileJob& operator=(const FileJob&) = delete;

  // Processes one entry of files; may run on several threads at once.
  FileReport operator()(const FileEntry& entry);

 private:
  struct Folder {
    int fd = -1;
    int error = 0;
    std::size_t remaining = 0;  // its files not yet done
  };
  // The folder's descriptor, reached on first use; -1 with *error set when
  // it cannot be had.
  int AcquireFolder(const WalkedFolder* folder, int* error);
  // One file of the folder done; the descriptor goes with its last file.
  void ReleaseFolder(const WalkedFolder* folder);
  FileReport Process(const FileEntry& entry, int folder);

  OptimizeOptions common_;
  OutputFolder* output_;
  std::mutex mutex_;
  std::map<const WalkedFolder*, Folder> folders_;
};
