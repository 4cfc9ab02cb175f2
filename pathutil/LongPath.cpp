#include "pathutil/LongPath.h"

#include <sys/stat.h>

#include <array>
#include <cstring>

namespace {

bool StartsPair(char byte) { return static_cast<unsigned char>(byte) >= 0x80; }

bool IsSingleByteKatakana(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  return value >= 0xA1 && value <= 0xDF;
}

// How a text reads when stepped through as MbsStr steps. A text is faithful
// when every backslash in it reads as one: a single-byte katakana is stepped
// over together with the byte after it, so a backslash right behind one
// vanishes from the count, and so would the folders before it from a rebuilt
// path. A forward slash is not a separator here, yet the file system takes it
// for one, so it makes a text unfaithful as well.
struct TextReading {
  bool faithful = true;
  bool endsMidPair = false;  // the last byte starts a pair the terminator cuts
  bool hasSeparator = false;
};

TextReading ReadText(const char* text) {
  TextReading reading;
  if (std::strchr(text, '/') != nullptr) reading.faithful = false;
  for (const char* p = text; *p != '\0';) {
    if (!StartsPair(*p)) {
      if (*p == '\\') reading.hasSeparator = true;
      ++p;
      continue;
    }
    if (p[1] == '\0') {
      reading.endsMidPair = true;
      break;
    }
    if (p[1] == '\\' && IsSingleByteKatakana(*p)) reading.faithful = false;
    p += 2;
  }
  return reading;
}

// A name that a lookup gives back may go into the result only as one whole
// component: not empty, without separators and, unless a backslash follows
// it, free to end with any byte.
bool IsWholeComponent(const char* name, bool last) {
  if (*name == '\0') return false;
  const TextReading reading = ReadText(name);
  return reading.faithful && !reading.hasSeparator && (last || !reading.endsMidPair);
}

}  // namespace

const char* MbsStr(const char* text, const char* pattern) {
  const std::size_t length = std::strlen(pattern);
  for (const char* p = text; *p != '\0';) {
    if (std::strncmp(p, pattern, length) == 0) return p;
    if (!StartsPair(*p)) {
      ++p;
    } else if (p[1] != '\0') {
      p += 2;
    } else {
      break;
    }
  }
  return nullptr;
}

int ExpandLongPath(char* path) {
  struct stat entry;
  if (::lstat(path, &entry) == 0) return 1;
  return ExpandLongPath(path, GetLongName);
}

int ExpandLongPath(char* path, const LongNameLookup& lookup) {
  const std::size_t length = std::strlen(path);
  if (length >= kMaxPath || !ReadText(path).faithful) return 0;

  // Offsets of separators 1 to n; a path of 259 bytes holds at most 259.
  std::array<std::size_t, kMaxPath> separators{};
  int n = 0;
  for (const char* hit = MbsStr(path, "\\"); hit != nullptr; hit = MbsStr(hit + 1, "\\"))
    separators[n++] = std::size_t(hit - path);

  // A path that starts with a backslash is rooted or a network path, never a
  // drive, whatever follows.
  const bool drive = path[0] != '\\' && !StartsPair(path[0]) && path[0] != '\0' && path[1] == ':';
  if (drive && path[2] != '\\') return 0;  // relative to the drive's current folder

  // Components first .. n are looked up (n being the final one); the input up
  // to and including separator `first` is kept as written. With a drive that
  // is the drive and its backslash; without one it is what a lookup of the
  // components after it cannot give back: a network path's server, or the
  // folders of a short rooted or relative path.
  const int first = drive ? 1 : (n >= 4 ? 3 : n);
  std::array<char, kMaxPath> result;
  std::size_t used = first == 0 ? 0 : separators[first - 1] + 1;
  std::memcpy(result.data(), path, used);

  std::array<char, kMaxPath> prefix;
  for (int k = first; k <= n; ++k) {
    const bool last = k == n;
    std::memcpy(prefix.data(), path, length + 1);
    if (!last) prefix[separators[k]] = '\0';  // cut before separator k + 1
    if (!lookup(prefix.data())) return 0;

    const void* end = std::memchr(prefix.data(), '\0', prefix.size());
    if (end == nullptr || !IsWholeComponent(prefix.data(), last)) return 0;
    const std::size_t nameLength = std::size_t(static_cast<const char*>(end) - prefix.data());
    if (used + nameLength + (last ? 0 : 1) >= kMaxPath) return 0;
    std::memcpy(result.data() + used, prefix.data(), nameLength);
    used += nameLength;
    if (!last) result[used++] = '\\';
  }
  result[used] = '\0';
  std::memcpy(path, result.data(), used + 1);
  return 1;
}
