// Turning the paths on the command line into the list of files to process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct PictureFormat;

// A file's identity: device and inode.
using FileId = std::pair<std::uint64_t, std::uint64_t>;

// A folder met by the walk below a folder named on the command line: its
// name in its parent (for the folder named, the path as given), and its
// identity when it was listed.
struct WalkedFolder {
  std::shared_ptr<const WalkedFolder> parent;  // null for the folder named
  std::string name;
  std::string path;  // as reported
  FileId id{};
};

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
  // Where the new file is written instead of over this one, as reported;
  // empty to replace it. outputName is the same path below the output folder.
  std::string output;
  std::string outputName;
  // For a file found in a folder: that folder, and the file's name in it.
  // The file is read and replaced through the folder, reached again one name
  // at a time, never through `path`. Null for a file named on the command line.
  std::shared_ptr<const WalkedFolder> folder;
  std::string name;
};

// One entry per path, in order, symbolic links followed. With recursive, a
// folder is replaced by every regular file below it, names sorted in each
// folder; symbolic links and other special files inside are skipped (as
// entries marked skipped), so no link leads the walk out of the folder or
// round in a circle, and so is the folder `excluded` wherever it is met. A
// folder that cannot be listed becomes an entry with the error as refusal.
// The walk opens each folder through its parent's descriptor, never through
// a symbolic link, and looks at each entry through its folder's descriptor:
// a folder swapped for a link during the walk is never entered.
std::vector<FileEntry> ExpandFiles(const std::vector<std::string>& paths, bool recursive,
                                   std::optional<FileId> excluded = std::nullopt);

// Opens a folder the walk met, again: the folder named on the command line
// by its path, each folder below through its parent's descriptor without
// following a symbolic link, each checked against the identity the walk saw.
// The descriptor, or -1 with errno; ESTALE when a folder on the way is no
// longer the one walked (moved, or replaced by another folder or a link).
int ReachWalkedFolder(const WalkedFolder& folder);
