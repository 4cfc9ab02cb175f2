#include "cli/FileList.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

std::string JoinPath(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void WalkFolder(const std::string& folder, std::vector<FileEntry>& out) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    out.push_back(Refused(folder, std::strerror(errno)));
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
    out.push_back(Refused(folder, std::strerror(listError)));
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = JoinPath(folder, name.c_str());
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      out.push_back(Refused(path, std::strerror(errno)));
    } else if (S_ISDIR(status.st_mode)) {
      WalkFolder(path, out);
    } else if (S_ISREG(status.st_mode)) {
      out.push_back(Identified(path, status));
    }
  }
}

}  // namespace

std::vector<FileEntry> ExpandFiles(const std::vector<std::string>& paths, bool recursive) {
  std::vector<FileEntry> out;
  for (const std::string& path : paths) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      out.push_back(Refused(path, std::strerror(errno)));
    } else if (S_ISDIR(status.st_mode)) {
      if (recursive) {
        WalkFolder(path, out);
      } else {
        out.push_back(Refused(path, std::strerror(EISDIR)));
      }
    } else if (!S_ISREG(status.st_mode)) {
      // A pipe or a device would block the reader or cannot be replaced.
      out.push_back(Refused(path, "not a regular file"));
    } else {
      out.push_back(Identified(path, status));
    }
  }
  return out;
}
