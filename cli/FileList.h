// Turning the paths on the command line into the list of files to process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FileEntry {
  std::string path;
  // Why the entry fails without being read ("Is a directory", a stat error,
  // "not a regular file"); empty when the file is to be processed.
  std::string refusal;
  // The file's identity, so that two paths to one file are never processed
  // at the same time. Set for every entry without a refusal.
  bool identified = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// One entry per path, in order, symbolic links followed. With recursive, a
// folder is replaced by every regular file below it, names sorted in each
// folder; symbolic links and other special files inside are skipped, so no
// link leads the walk out of the folder or round in a circle. A folder that
// cannot be listed becomes an entry with the error as refusal.
std::vector<FileEntry> ExpandFiles(const std::vector<std::string>& paths, bool recursive);
