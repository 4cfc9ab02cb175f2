// ExpandLongPath and MbsStr over arbitrary bytes, with a lookup that answers
// from the input. Input: one byte giving the lookup that fails (counted from
// 0; 0xFF for none), the path, then the names the lookup gives back in turn,
// each ended by a zero byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "pathutil/LongPath.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

int CountSeparators(const char* path) {
  int n = 0;
  for (const char* hit = MbsStr(path, "\\"); hit != nullptr; hit = MbsStr(hit + 1, "\\")) ++n;
  return n;
}

std::vector<std::string> SplitAtZeros(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      parts.emplace_back();
    else
      parts.back().push_back(char(data[i]));
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t failAt = data[0];
  std::vector<std::string> parts = SplitAtZeros(data + 1, size - 1);
  const std::string input = parts.front().substr(0, 300);
  const std::vector<std::string> names(parts.begin() + 1, parts.end());

  // MbsStr: a hit is a real occurrence inside the text.
  const std::string pattern = names.empty() ? "\\" : names.front().substr(0, 4);
  if (const char* hit = MbsStr(input.c_str(), pattern.c_str())) {
    Check(hit >= input.c_str() && hit < input.c_str() + input.size());
    Check(std::strncmp(hit, pattern.c_str(), pattern.size()) == 0);
  }

  std::vector<char> buffer(4096, '#');
  std::memcpy(buffer.data(), input.c_str(), input.size() + 1);
  const std::vector<char> before = buffer;

  std::size_t calls = 0;
  std::string lastName;
  const LongNameLookup lookup = [&](char* area) {
    // Every prefix searched is the input as it came, cut before a backslash.
    const void* end = std::memchr(area, '\0', kMaxPath);
    Check(end != nullptr);
    const std::string prefix(area);
    Check(input.compare(0, prefix.size(), prefix) == 0);
    Check(prefix.size() == input.size() || input[prefix.size()] == '\\');

    const std::size_t call = calls++;
    if (call == failAt || names.empty()) return 0;
    lastName = names[call % names.size()].substr(0, kMaxPath - 1);
    std::memcpy(area, lastName.c_str(), lastName.size() + 1);
    return 1;
  };

  if (ExpandLongPath(buffer.data(), lookup) == 0) {
    Check(buffer == before);
    return 0;
  }
  // The new path has the old one's separators and ends with the last name
  // found; nothing past the longer of the two paths has moved.
  const std::string result(buffer.data());
  Check(result.size() < kMaxPath);
  Check(CountSeparators(result.c_str()) == CountSeparators(input.c_str()));
  Check(result.size() >= lastName.size() &&
        result.compare(result.size() - lastName.size(), lastName.size(), lastName) == 0);
  const std::size_t touched = std::max(input.size(), result.size()) + 1;
  Check(std::equal(buffer.begin() + std::ptrdiff_t(touched), buffer.end(),
                   before.begin() + std::ptrdiff_t(touched)));
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const std::vector<std::string> seeds = {
      std::string("\xFF") + "C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP" + '\0' + "Pictures 2001" +
          '\0' + "Holiday Trip" + '\0' + "Beach Sunset.bmp",
      std::string("\x01") + "C:\\PICTUR~1\\HOLIDA~1\\BEACHS~1.BMP" + '\0' + "Pictures 2001",
      std::string("\xFF") + "\\\\SERVER\\SHARE~1\\DIR~1\\FILE~1.BMP" + '\0' + "Share" + '\0' +
          "Dir" + '\0' + "File.bmp",
      std::string("\xFF") + "C:\\AB\x95\\\\FILE~1.BMP" + '\0' + "Long\x95\\" + '\0' + "File.bmp",
      std::string("\xFF") + "C:\\\xB1\\FILE.BMP" + '\0' + "x",
      std::string("\xFF") + "C:PIC.BMP" + '\0' + "Pic.bmp",
      std::string("\xFF") + "a\\b\\c\\d\\e" + '\0' + "Dir Name" + '\0' + "File Name",
  };
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& seed : seeds) bytes.emplace_back(seed.begin(), seed.end());
  return bytes;
}
