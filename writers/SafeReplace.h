// Replacing a file's contents so that it never holds a half-written state.
//
// The new contents go to a fresh file in the target's own folder, created
// exclusively under an unpredictable name (".<name>.<random>"). Commit
// flushes it to the disk, gives it the target's permission bits (and owner
// and group where the process may set them) and renames it over the target,
// which is atomic within one file system. Until Commit succeeds the target
// keeps its old bytes, and on every failure the fresh file is removed again.
//
// This is the one place in the library that uses POSIX calls.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // abandons a replacement that was not committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Prepares to replace the file at `path`; when `path` is a symbolic link,
  // the file it leads to is replaced and the link stays. A path that does not
  // exist yet is created by Commit, as a file opened for writing would be.
  // Returns false with errno set when the target is not a regular file, may
  // not be written by this process, has no write permission bit at all (so it
  // counts as read-only even for the superuser), or when no fresh file can be
  // made in its folder. Nothing has been created then.
  bool Open(const char* path);

  // The stream the new contents are written to; null unless Open succeeded.
  std::FILE* Stream() const { return stream_; }

  // Writes `size` bytes to the stream; false (errno set) if any was refused.
  bool Write(const void* data, std::size_t size);

  // Puts the new contents in place. Returns true once they are safely on the
  // disk under the target's name; false with errno set otherwise, and then
  // the target keeps its old bytes and the fresh file is gone.
  bool Commit();

  // Closes and removes the fresh file, leaving the target as it was. errno is
  // preserved, so that a caller can still report the failure that led here.
  void Abandon();

 private:
  std::FILE* stream_ = nullptr;
  std::string target_;     // the file that is replaced, links resolved
  std::string temporary_;  // the fresh file beside it
  bool targetExists_ = false;
  mode_t mode_ = 0;
  uid_t owner_ = 0;
  gid_t group_ = 0;
};
