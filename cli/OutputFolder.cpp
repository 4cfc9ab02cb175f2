#include "cli/OutputFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "cli/Report.h"
#include "readers/Formats.h"

namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A folder below `folder`, never through a symbolic link. A folder we may
// search but not list is opened for lookups alone.
int OpenFolderAt(int folder, const char* name) {
  const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = openat(folder, name, O_RDONLY | flags);
  if (fd >= 0 || errno != EACCES) return fd;
  return openat(folder, name, O_PATH | flags);
}

std::vector<std::string> Components(const std::string& relative) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : std::filesystem::path(relative))
    if (part != "." && !part.empty()) parts.push_back(part.string());
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + parts[i];
  return path;
}

}  // namespace

void AssignOutputs(std::vector<FileEntry>& files, const std::string& folder) {
  std::map<std::string, std::string> taken;  // output -> the file that goes there
  for (FileEntry& entry : files) {
    if (!entry.refusal.empty() || entry.skipped) continue;
    std::filesystem::path name = entry.relative;
    if (entry.format != nullptr && entry.format->outputExtension != nullptr)
      name.replace_extension(entry.format->outputExtension);
    entry.outputName = name.lexically_normal().string();
    entry.output = (std::filesystem::path(folder) / name).lexically_normal().string();
    const auto [first, isNew] = taken.emplace(entry.outputName, entry.path);
    if (!isNew) entry.refusal = EscapeName(entry.output) + " is also the output of " + EscapeName(first->second);
  }
}

// A parent opened for lookups alone cannot be synced itself; syncing the
// whole file system through the child does it then. A sync that failed is
// never taken as done.
int OutputFolder::SyncParent(int parent, int child) const {
  if (calls_.fsync(parent) == 0) return 0;
  if (errno != EBADF || child < 0) return errno;
  return calls_.syncfs(child) == 0 ? 0 : errno;
}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) close(fd_);
}

bool OutputFolder::Open(const std::string& path, bool dryRun, std::string* error) {
  const auto fail = [&](int code) {
    *error = EscapeName(path) + ": " + std::strerror(code);
    return false;
  };
  path_ = path;
  fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0 && errno == EACCES) fd_ = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno != ENOENT) return fail(errno);
    if (dryRun) return true;
    // Each missing folder from the top down, as mkdir -p does.
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : std::filesystem::path(path)) {
      prefix /= part;
      if (part.empty() || part == "." || part == "/") continue;
      if (mkdir(prefix.c_str(), 0777) != 0) {
        if (errno == EEXIST) continue;
        return fail(errno);
      }
      madeAbove_.push_back(prefix.string());
      const std::filesystem::path above = prefix.has_parent_path() ? prefix.parent_path() : ".";
      Descriptor parent(open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (parent.get() < 0) parent.reset(open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (parent.get() < 0) return fail(errno);
      const Descriptor made(open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // Without this, a crash could lose the new folder with every file
      // the run reports written into it.
      if (const int synced = SyncParent(parent.get(), made.get()); synced != 0) return fail(synced);
    }
    fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return fail(errno);
  }
  struct stat status;
  if (fstat(fd_, &status) != 0) return fail(errno);
  id_ = FileId{status.st_dev, status.st_ino};
  return true;
}

OutputPlace OutputFolder::Reach(const std::string& outputName, bool make) {
  OutputPlace place;
  const std::vector<std::string> parts = Components(outputName);
  if (parts.empty()) {
    place.error = EISDIR;
    return place;
  }
  place.name = parts.back();
  if (fd_ < 0) return place;  // a dry run: the whole folder is still to be made
  const auto linkAt = [&](int folder, std::size_t count) {
    struct stat status;
    const std::string& name = parts[count - 1];
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode))
      return false;
    place.error = ELOOP;
    place.link = (std::filesystem::path(path_) / Join(parts, count)).lexically_normal().string();
    return true;
  };

  Descriptor current(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) {
    place.error = errno;
    return place;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int next = OpenFolderAt(current.get(), name);
    if (next < 0 && errno == ENOENT && make) {
      std::lock_guard lock(mutex_);
      if (mkdirat(current.get(), name, 0777) == 0) {
        madeBelow_.push_back(Join(parts, i + 1));
        next = OpenFolderAt(current.get(), name);
        if (next >= 0) {
          if (const int synced = SyncParent(current.get(), next); synced != 0) {
            close(next);
            place.error = synced;
            return place;
          }
        }
      } else if (errno == EEXIST) {
        // Another file's job made it a moment ago.
        next = OpenFolderAt(current.get(), name);
      } else {
        place.error = errno;
        return place;
      }
    }
    if (next < 0) {
      const int error = errno;
      if (error == ENOENT && !make) return place;  // a dry run: it would be made
      if ((error == ELOOP || error == ENOTDIR) && linkAt(current.get(), i + 1)) return place;
      place.error = error;
      return place;
    }
    current.reset(next);
  }
  struct stat status;
  if (fstatat(current.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) {
      linkAt(current.get(), parts.size());
      return place;
    }
    place.exists = true;
    place.existing = FileId{status.st_dev, status.st_ino};
  } else if (errno != ENOENT) {
    place.error = errno;
    return place;
  }
  place.folder = current.release();
  return place;
}

void OutputFolder::RemoveEmpty() {
  for (auto made = madeBelow_.rbegin(); made != madeBelow_.rend(); ++made) {
    const std::vector<std::string> parts = Components(*made);
    Descriptor parent(fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; parent.get() >= 0 && i + 1 < parts.size(); ++i)
      parent.reset(OpenFolderAt(parent.get(), parts[i].c_str()));
    // A folder that is not empty, or no longer a folder, stays.
    if (parent.get() >= 0) (void)unlinkat(parent.get(), parts.back().c_str(), AT_REMOVEDIR);
  }
  for (auto made = madeAbove_.rbegin(); made != madeAbove_.rend(); ++made) (void)rmdir(made->c_str());
}
