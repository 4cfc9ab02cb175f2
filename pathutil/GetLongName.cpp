// The directory lookup behind ExpandLongPath, on a file system that knows
// neither short names nor case-insensitive folders: each component is found
// by its stored name or by that name in other letter case, so a name written
// the way a case-insensitive system accepts it resolves to the entry's own
// spelling. Here a backslash is an ordinary byte of a name and '*' and '?'
// are not wildcards, so a lookup never names an entry other than the one
// whose name was given.
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "pathutil/LongPath.h"

namespace {

namespace fs = std::filesystem;

bool IsSeparator(char c) { return c == '/'; }

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// The stored name of the entry of folder that wanted names: the exact name,
// else the first entry equal to it ignoring ASCII letter case.
std::optional<std::string> FindEntry(const fs::path& folder, std::string_view wanted) {
  if (wanted.empty()) return std::nullopt;
  std::error_code error;
  // symlink_status: a link is an entry of the folder even when it leads nowhere.
  if (fs::exists(fs::symlink_status(folder / wanted, error))) return std::string(wanted);

  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (EqualIgnoringCase(wanted, name)) return name;
  }
  return std::nullopt;
}

}  // namespace

int GetLongName(char* buffer) {
  const void* end = std::memchr(buffer, '\0', kMaxPath);
  if (end == nullptr) return 0;
  const std::string_view path(buffer, std::size_t(static_cast<const char*>(end) - buffer));

  fs::path folder = !path.empty() && IsSeparator(path[0]) ? "/" : ".";
  std::size_t start = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!IsSeparator(path[i])) continue;
    // Empty components (a leading or doubled separator) add nothing.
    if (i > start) {
      const auto found = FindEntry(folder, path.substr(start, i - start));
      if (!found) return 0;
      folder /= *found;
    }
    start = i + 1;
  }

  const auto name = FindEntry(folder, path.substr(start));
  if (!name || name->size() >= kMaxPath) return 0;
  std::memcpy(buffer, name->c_str(), name->size() + 1);
  return 1;
}
