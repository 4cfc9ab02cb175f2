// Helpers shared by the replacement and its rollback copy. Each returns 0
// for success or the errno of the call that failed, read right where it
// failed, or one of the codes below.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "writers/replace/SafeReplace.h"

inline constexpr int kChanged = -1;  // the file read changed meanwhile
inline constexpr int kInUse = -2;    // another run holds the file's rollback copy

inline constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

// Copies `size` bytes from the start of one file to the start of another,
// announcing `step` after each write. kChanged when `from` turns out
// shorter than `size`: another program cut it meanwhile.
int CopyBytes(const ReplaceCalls& calls, int from, int to, off_t size, std::vector<char>& buffer,
              ReplaceStep step, const char* shown);

// Writes `size` bytes of `from` into `to` from its start, cuts `to` there,
// sets its times when given and its permission bits when `mode` has set-id
// bits (which writing drops), and syncs it.
int OverwriteWith(const ReplaceCalls& calls, int from, int to, off_t size, const struct timespec* times,
                  mode_t mode, std::vector<char>& buffer, ReplaceStep step, const char* shown);

// Puts a folder's entries on the disk. A folder opened only for searching
// (O_PATH, where it may not be listed) cannot be synced itself; then the
// file system it is on is synced through `fileInIt`, an open file there.
int SyncFolder(const ReplaceCalls& calls, int folder, int fileInIt);

// The folder part of a path ("." for a bare name) and the last component.
void SplitPath(const std::string& path, std::string* folder, std::string* name);

// Opens the folder at `path` for syncing, or only for searching when it may
// not be listed. Relative to an open folder `base` when path is ".".
int OpenFolder(const ReplaceCalls& calls, int base, const char* path, int* fd);

// The status that a helper's result stands for.
ReplaceStatus StatusOf(int error);
