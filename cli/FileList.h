// Turning the paths on the command line into the list of files to process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct PictureFormat;

// A file's identity: device and inode.
using FileId = std::pair<std::uint64_t, std::uint64_t>;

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
  // Found inside a folder and not a picture by its first bytes, or one of
  // our own temporary files: passed over without a word.
  bool skipped = false;
  // The format its first bytes name (readers/Formats.h), or null.
  const PictureFormat* format = nullptr;
  // The path below the folder it was found in, or for a file named on the
  // command line its last component.
  std::string relative;
  // Where the new file is written instead of over this one; empty to replace it.
  std::string output;
};

// One entry per path, in order, symbolic links followed. With recursive, a
// folder is replaced by every regular file below it, names sorted in each
// folder; symbolic links and other special files inside are skipped (as
// entries marked skipped), so no link leads the walk out of the folder or
// round in a circle, and so is the folder `excluded` wherever it is met. A
// folder that cannot be listed becomes an entry with the error as refusal.
std::vector<FileEntry> ExpandFiles(const std::vector<std::string>& paths, bool recursive,
                                   std::optional<FileId> excluded = std::nullopt);
