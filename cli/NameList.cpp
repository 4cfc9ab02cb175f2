#include "cli/NameList.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/Report.h"

namespace {

// Splits a list, handed over in pieces of any size, into names.
class NameSplitter {
 public:
  explicit NameSplitter(char separator) : separator_(separator) {}

  void Add(const char* bytes, std::size_t count, std::vector<std::string>& names) {
    const char* end = bytes + count;
    while (bytes < end) {
      const char* stop = static_cast<const char*>(std::memchr(bytes, separator_, std::size_t(end - bytes)));
      const char* partEnd = stop ? stop : end;
      const std::size_t room = kLongestListedName - name_.size();
      name_.append(bytes, std::min(room, std::size_t(partEnd - bytes)));
      started_ = true;
      if (!stop) return;
      names.push_back(std::move(name_));
      name_.clear();
      started_ = false;
      bytes = stop + 1;
    }
  }

  // The name after the last separator, if any byte came after it.
  void Finish(std::vector<std::string>& names) {
    if (started_) names.push_back(std::move(name_));
    name_.clear();
    started_ = false;
  }

 private:
  char separator_;
  std::string name_;
  bool started_ = false;
};

std::string ReadError(const std::string& path, int error) {
  const std::string list = path == "-" ? "standard input" : EscapeName(path);
  return "cannot read names from " + list + ": " + std::strerror(error);
}

// Why a name cannot name a file, or nothing.
std::optional<std::string> RefuseName(const std::string& name) {
  if (name.empty()) return "empty name";
  // The system would take the bytes before it for the whole name.
  if (name.find('\0') != std::string::npos) return "not a name: holds a NUL byte";
  return std::nullopt;
}

}  // namespace

std::string ReadNameList(const std::string& path, bool nullSeparated, std::vector<std::string>& names) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ReadError(path, errno);
  NameSplitter splitter(nullSeparated ? '\0' : '\n');
  std::vector<char> buffer(1 << 16);
  int error = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    splitter.Add(buffer.data(), std::size_t(got), names);
  }
  if (!standardInput) close(fd);
  if (error != 0) return ReadError(path, error);
  splitter.Finish(names);
  return "";
}

std::string AddListedNames(CliOptions& options) {
  std::vector<std::string> files;
  std::size_t taken = 0;  // names of the command line already in files
  for (const NameListSource& list : options.nameLists) {
    const std::size_t upTo = std::min(list.position, options.files.size());
    if (upTo > taken) {
      files.insert(files.end(), options.files.begin() + std::ptrdiff_t(taken),
                   options.files.begin() + std::ptrdiff_t(upTo));
      taken = upTo;
    }
    if (std::string error = ReadNameList(list.path, options.nullSeparated, files); !error.empty()) return error;
  }
  files.insert(files.end(), options.files.begin() + std::ptrdiff_t(taken), options.files.end());
  options.files = std::move(files);
  return "";
}

std::vector<FileEntry> ExpandNames(const std::vector<std::string>& names, bool recursive,
                                   std::optional<FileId> excluded) {
  // A refused name goes to ExpandFiles as the empty name, which fails
  // without a look at the disk and gives exactly one entry; no other entry
  // has an empty path, so the entries of the refused names are found again
  // in their order.
  std::vector<std::string> lookedUp;
  std::vector<FileEntry> refused;
  lookedUp.reserve(names.size());
  for (const std::string& name : names) {
    const std::optional<std::string> why = RefuseName(name);
    lookedUp.push_back(why ? std::string() : name);
    if (!why) continue;
    FileEntry entry;
    entry.path = name;
    entry.refusal = *why;
    refused.push_back(std::move(entry));
  }
  std::vector<FileEntry> entries = ExpandFiles(lookedUp, recursive, excluded);
  auto next = refused.begin();
  for (FileEntry& entry : entries) {
    if (next != refused.end() && entry.path.empty()) entry = std::move(*next++);
  }
  return entries;
}
