// Format detection: the first bytes of a file choose its reader (readers/Formats.h).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/KRgb.h"
#include "readers/Formats.h"
#include "readers/ReaderSupport.h"

namespace {

// Rows are fetched with one read each; a larger stream buffer keeps the small
// header and palette reads from turning into many system calls.
constexpr std::size_t kStreamBuffer = 1 << 16;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Opens the path for reading only when it is a regular file. Opening does
// not block (a FIFO without a writer would wait for one for ever) and makes
// no terminal the controlling one; the file type is taken from the opened
// descriptor, so a name swapped for a FIFO after a check is still refused.
// Null, with the picture's Failure and LoadErrno set, on refusal. Relative
// to an open folder the name is never followed if it is a symbolic link.
std::FILE* OpenRegularFile(int folder, const char* path, KRgb* picture) {
  const bool relative = folder != AT_FDCWD;
  const int fd = openat(folder, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (relative ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW refuses a symbolic link with ELOOP: not a regular file.
    struct stat info;
    if (relative && error == ELOOP && fstatat(folder, path, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      picture->Refuse(LoadCheck::NotRegularFile);
      return nullptr;
    }
    picture->LoadErrno = error;
    picture->Refuse(LoadCheck::OpenFailed);
    return nullptr;
  }
  struct stat info;
  int error = 0;
  LoadCheck check = LoadCheck::OpenFailed;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;  // what reading it would report
    check = LoadCheck::IsFolder;
  } else if (!S_ISREG(info.st_mode)) {
    picture->Refuse(LoadCheck::NotRegularFile);
    close(fd);
    return nullptr;
  } else {
    // Reads of a regular file never block; the flag only mattered for open.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  std::FILE* file = error == 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    picture->LoadErrno = error != 0 ? error : errno;
    picture->Refuse(check);
    close(fd);
  }
  return file;
}

}  // namespace

bool MeasureFile(std::FILE* file, std::uint64_t* length) {
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) return false;
  *length = static_cast<std::uint64_t>(end);
  return true;
}

bool ReadFellShort(std::FILE* file, std::uint64_t fileLength) {
  if (std::ferror(file)) return true;
  if (!std::feof(file)) return false;
  const long position = std::ftell(file);
  return position < 0 || static_cast<std::uint64_t>(position) < fileLength;
}

int KRgb::Load(const char* path) { return LoadAt(AT_FDCWD, path); }

int KRgb::LoadAt(int folder, const char* path) {
  BitCount = 0;
  Failure = LoadFailure::None;
  FailedCheck = LoadCheck::None;
  LoadErrno = 0;
  Extras = {};
  ReleasePlanes();

  if (path == nullptr) {
    LoadErrno = EINVAL;
    return Refuse(LoadCheck::NoFile);
  }
  // Declared before the file so that it outlives the stream that uses it.
  auto buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
  const std::unique_ptr<std::FILE, FileCloser> file(OpenRegularFile(folder, path, this));
  if (!file) return 0;
  std::setvbuf(file.get(), buffer.get(), _IOFBF, kStreamBuffer);

  unsigned char signature[kSignatureBytes] = {};
  errno = 0;
  const std::size_t got = std::fread(signature, 1, sizeof signature, file.get());
  if (std::ferror(file.get())) {
    LoadErrno = errno;
    return Refuse(LoadCheck::SignatureUnreadable);
  }
  // Each reader rewinds the file before it reads.
  if (const PictureFormat* format = FindPictureFormat(signature, got))
    return format->read(*this, file.get());
  return Refuse(LoadCheck::UnknownSignature);
}
