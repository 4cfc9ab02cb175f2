#include "cli/FileList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readers/Formats.h"
#include "writers/SafeReplace.h"

namespace {

FileEntry Refused(const std::string& path, std::string why) {
  FileEntry entry;
  entry.path = path;
  entry.refusal = std::move(why);
  return entry;
}

FileEntry Identified(const std::string& path, const struct stat& status) {
  FileEntry entry;
  entry.path = path;
  entry.identified = true;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  return entry;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The last component of a path as typed ("shots/a.bmp" -> "a.bmp").
std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class Kind { Unreadable, Other, Picture };

// What the first bytes of a regular file say it is; *format is the format
// they name. The file is `name` in `folder`, never reached through a symbolic
// link unless folder is AT_FDCWD (a file named on the command line). Opened
// without blocking, so that a pipe put in the file's place cannot hang the
// walk, and where the process may, without touching the access time that -p
// keeps.
Kind SniffKind(int folder, const std::string& name, const PictureFormat** format) {
  *format = nullptr;
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder == AT_FDCWD ? 0 : O_NOFOLLOW);
  int fd = openat(folder, name.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = openat(folder, name.c_str(), flags);
  if (fd < 0) return Kind::Unreadable;
  unsigned char magic[kSignatureBytes] = {};
  struct stat status;
  ssize_t got = 0;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    do {
      got = read(fd, magic, sizeof magic);
    } while (got < 0 && errno == EINTR);
  }
  close(fd);
  if (got < 0) return Kind::Unreadable;
  *format = FindPictureFormat(magic, static_cast<std::size_t>(got));
  return *format != nullptr ? Kind::Picture : Kind::Other;
}

// Folders held open at once down one branch of the walk. Below this depth a
// folder's descriptor is closed while the walk is in a folder below it, and
// reached again from the top afterwards, so that a deep tree cannot run out
// of descriptors.
constexpr int kHeldFolders = 64;

// Lists the folder open as fd (here) and everything below it; closes fd.
void WalkFolder(int fd, const std::shared_ptr<const WalkedFolder>& here, const std::string& relative,
                const std::optional<FileId>& excluded, std::vector<FileEntry>& out, int depth) {
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  const int listFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!dir) {
    const int error = errno;
    if (listFd >= 0) close(listFd);
    out.push_back(Refused(here->path, std::strerror(error)));
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = readdir(dir)) {
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
      names.emplace_back(item->d_name);
    errno = 0;
  }
  const int listError = errno;
  closedir(dir);
  if (listError != 0) {
    out.push_back(Refused(here->path, std::strerror(listError)));
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = JoinPath(here->path, name);
    struct stat status;
    if (fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      out.push_back(Refused(path, std::strerror(errno)));
    } else if (S_ISDIR(status.st_mode)) {
      if (excluded == FileId{status.st_dev, status.st_ino}) continue;
      // Opened without following a link, so a folder swapped for one since
      // it was looked at fails here instead of leading elsewhere.
      const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || fstat(child, &status) != 0) {
        out.push_back(Refused(path, std::strerror(errno)));
        if (child >= 0) close(child);
        continue;
      }
      auto folder = std::make_shared<WalkedFolder>();
      folder->parent = here;
      folder->name = name;
      folder->path = path;
      folder->id = FileId{status.st_dev, status.st_ino};
      if (depth >= kHeldFolders) {
        close(fd);
        fd = -1;
      }
      WalkFolder(child, folder, JoinPath(relative, name), excluded, out, depth + 1);
      if (fd < 0) {
        fd = ReachWalkedFolder(*here);
        if (fd < 0) {
          out.push_back(Refused(here->path, errno == ESTALE ? "moved or replaced during the walk"
                                                            : std::strerror(errno)));
          return;
        }
      }
    } else if (S_ISREG(status.st_mode)) {
      FileEntry entry = Identified(path, status);
      entry.relative = JoinPath(relative, name);
      entry.folder = here;
      entry.name = name;
      const Kind kind = SniffKind(fd, name, &entry.format);
      // A file that cannot be opened may be a picture: let the reader say why.
      entry.skipped = IsTemporaryName(name) || kind == Kind::Other;
      out.push_back(std::move(entry));
    } else {
      // Symbolic links, pipes and devices are passed over, and counted so.
      FileEntry entry;
      entry.path = path;
      entry.skipped = true;
      out.push_back(std::move(entry));
    }
  }
}

// Walks the folder named on the command line as path.
void WalkNamedFolder(const std::string& path, const std::optional<FileId>& excluded,
                     std::vector<FileEntry>& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    out.push_back(Refused(path, std::strerror(errno)));
    if (fd >= 0) close(fd);
    return;
  }
  auto folder = std::make_shared<WalkedFolder>();
  folder->name = path;
  folder->path = path;
  folder->id = FileId{status.st_dev, status.st_ino};
  WalkFolder(fd, folder, "", excluded, out, 1);
}

}  // namespace

int ReachWalkedFolder(const WalkedFolder& folder) {
  int fd = -1;
  if (folder.parent) {
    const int parent = ReachWalkedFolder(*folder.parent);
    if (parent < 0) return -1;
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    fd = openat(parent, folder.name.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = openat(parent, folder.name.c_str(), O_PATH | flags);
    const int error = errno;
    close(parent);
    // A link where the folder was, or a file: not the folder walked.
    if (fd < 0) {
      errno = error == ELOOP || error == ENOTDIR ? ESTALE : error;
      return -1;
    }
  } else {
    fd = open(folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = open(folder.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR) errno = ESTALE;
      return -1;
    }
  }
  struct stat status;
  const bool known = fstat(fd, &status) == 0;
  const int error = known ? ESTALE : errno;
  if (known && FileId{status.st_dev, status.st_ino} == folder.id) return fd;
  close(fd);
  errno = error;
  return -1;
}

std::vector<FileEntry> ExpandFiles(const std::vector<std::string>& paths, bool recursive,
                                   std::optional<FileId> excluded) {
  std::vector<FileEntry> out;
  for (const std::string& path : paths) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      out.push_back(Refused(path, std::strerror(errno)));
    } else if (S_ISDIR(status.st_mode)) {
      if (recursive) {
        WalkNamedFolder(path, excluded, out);
      } else {
        out.push_back(Refused(path, std::strerror(EISDIR)));
      }
    } else if (!S_ISREG(status.st_mode)) {
      // A pipe or a device would block the reader or cannot be replaced.
      out.push_back(Refused(path, "not a regular file"));
    } else {
      FileEntry entry = Identified(path, status);
      entry.relative = LastComponent(path);
      SniffKind(AT_FDCWD, path, &entry.format);
      out.push_back(std::move(entry));
    }
  }
  return out;
}
