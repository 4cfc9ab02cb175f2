/*
 * Copies one file's bytes into another, overwrites a file in place, syncs folders, splits paths,
 * opens folders and maps result codes to statuses. OverwriteWith builds on CopyBytes, then
 * truncates, restores times and set-id bits, and syncs, in that order. StatusOf turns the shared
 * codes kChanged and kInUse, and any errno, into a ReplaceStatus.
 */
#include "writers/replace/ReplaceSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

int CopyBytes(const ReplaceCalls& calls, int from, int to, off_t size, std::vector<char>& buffer,
              ReplaceStep step, const char* shown) {
  // Positioned reads and writes at offset done leave both descriptors' offsets alone; with a 1 MiB
  // buffer a 2.5 MiB file goes in chunks of 1, 1 and 0.5 MiB.
  for (off_t done = 0; done < size;) {
    const auto chunk = std::size_t(std::min<off_t>(size - done, off_t(buffer.size())));
    const ssize_t got = calls.pread(from, buffer.data(), chunk, done);
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return error;
    }
    if (got == 0) return kChanged;  // the file is shorter than it was
    // A short write is continued from done + put until the whole chunk is written.
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = calls.pwrite(to, buffer.data() + put, std::size_t(got - put), done + put);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        return error;
      }
      // A write that makes no progress ends the copy rather than looping forever.
      if (n == 0) return EIO;
      put += n;
      AnnounceReplaceStep(step, shown);
    }
    done += got;
  }
  return 0;
}

int OverwriteWith(const ReplaceCalls& calls, int from, int to, off_t size, const struct timespec* times,
                  mode_t mode, std::vector<char>& buffer, ReplaceStep step, const char* shown) {
  if (const int error = CopyBytes(calls, from, to, size, buffer, step, shown)) return error;
  // Cuts off any tail that longer earlier contents left past `size`.
  if (calls.ftruncate(to, size) != 0) return errno;
  if (times != nullptr && calls.futimens(to, times) != 0) return errno;
  if ((mode & (S_ISUID | S_ISGID)) != 0 && calls.fchmod(to, mode & 07777) != 0) return errno;
  // Synced last, so that bytes, length, times and mode are all on disk before 0 is returned.
  if (calls.fsync(to) != 0) return errno;
  return 0;
}

int SyncFolder(const ReplaceCalls& calls, int folder, int fileInIt) {
  if (calls.fsync(folder) == 0) return 0;
  const int error = errno;
  // Only these errors, from a descriptor that cannot be synced itself, fall back to syncing the
  // whole file system.
  if (error != EBADF && error != EINVAL) return error;
  if (fileInIt < 0 || calls.syncfs(fileInIt) != 0) return fileInIt < 0 ? error : errno;
  return 0;
}

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const std::size_t slash = path.rfind('/');
  // Assigned from the path in place: GCC 12 warns wrongly (-Wrestrict)
  // about assigning a literal or a substring here.
  if (slash == std::string::npos) {
    folder->assign(1, '.');
    name->assign(path);
  } else {
    // For "/a" the folder is "/" and the name "a"; for "d/a" they are "d" and "a".
    folder->assign(path, 0, slash == 0 ? 1 : slash);
    name->assign(path, slash + 1, std::string::npos);
  }
}

int OpenFolder(const ReplaceCalls& calls, int base, const char* path, int* fd) {
  *fd = calls.openat(base, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // A folder we may search and write but not list still takes new files.
  if (*fd < 0 && errno == EACCES) *fd = calls.openat(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  // The errno is that of the last openat tried.
  return *fd < 0 ? errno : 0;
}

ReplaceStatus StatusOf(int error) {
  switch (error) {
    // A negative code maps to its own result with error 0; any other nonzero value is a Failed
    // errno.
    case 0: return {};
    case kChanged: return {ReplaceResult::Changed, 0};
    case kInUse: return {ReplaceResult::InUse, 0};
    default: return {ReplaceResult::Failed, error};
  }
}
