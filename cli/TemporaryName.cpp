/*
 * Recognises the hidden temporary names: a leading dot, a name, a dot, then exactly twelve letters
 * or digits ending the string.
 */
#include "cli/TemporaryName.h"

#include <algorithm>
#include <cctype>

bool IsTemporaryName(std::string_view fileName) {
  constexpr std::size_t kRandom = 12;
  // The shortest match is 15 characters: a dot, one name character, a dot and the twelve.
  if (fileName.size() < 1 + 1 + 1 + kRandom || fileName[0] != '.') return false;
  const std::size_t dot = fileName.size() - kRandom - 1;
  if (fileName[dot] != '.') return false;
  const std::string_view random = fileName.substr(dot + 1);
  return std::all_of(random.begin(), random.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}
