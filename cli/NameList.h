// Lists of names from other programs (--files-from): one name per line, or
// names each ended by a NUL byte as `find -print0` writes them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliOptions.h"
#include "cli/FileList.h"

// Longest name kept from a list. The system refuses a path of this many
// bytes or more (ENAMETOOLONG), so a longer name is cut here and still fails
// as too long, while a line without end cannot fill the memory.
inline constexpr std::size_t kLongestListedName = 4096;

// Reads the names of the list at path ("-": standard input) and appends
// them to names. A name is every byte up to the next separator (a NUL byte,
// or else a line feed), blanks and carriage returns included; the last name
// needs no separator. Returns the error ("cannot read names from LIST:
// REASON"), or an empty text.
std::string ReadNameList(const std::string& path, bool nullSeparated, std::vector<std::string>& names);

// Reads every list of options.nameLists and puts its names among
// options.files where its option stood. Returns the first error, with
// options.files as it was, or an empty text.
std::string AddListedNames(CliOptions& options);

// ExpandFiles, except that a name that cannot name a file is never looked
// up: an empty name, and one holding a NUL byte (which only a line of a
// list can hold), become one entry each, at their place, failing with
// "empty name" or "not a name: holds a NUL byte".
std::vector<FileEntry> ExpandNames(const std::vector<std::string>& names, bool recursive,
                                   std::optional<FileId> excluded = std::nullopt);
