// Long path expansion: short (8.3) components of a backslash-separated path
// replaced by the names their directories store.
//
// The window passes its command-line arguments through here, so that a file
// named the way scripts and shortcuts written for case-insensitive systems
// name it (in another letter case) is listed under the name it is stored as.
#pragma once

#include <cstddef>
#include <functional>

// Size of every working area for a path: 259 bytes and the terminator.
constexpr std::size_t kMaxPath = 260;

// The first occurrence of pattern in text at a character boundary, or null.
// Every byte from 0x80 up starts a two-byte character.
const char* MbsStr(const char* text, const char* pattern);

// buffer is an area of kMaxPath bytes holding a path; on success it is
// replaced by the name of the entry that path names, without its directory,
// and 1 returned. Returns 0 and leaves the buffer as it was when nothing
// matches.
//
// On this system components are separated by '/' alone: a backslash is an
// ordinary byte of a name, and '*' and '?' match only themselves. A leading
// '/' roots the path, otherwise it is relative to the current folder. Each
// component is found by its exact name, else by the first entry, in the
// folder's own listing order, that equals it ignoring ASCII letter case.
int GetLongName(char* buffer);

// The directory lookup ExpandLongPath makes for each prefix; the same
// contract as GetLongName, which is the lookup of the one-argument form.
using LongNameLookup = std::function<int(char* buffer)>;

// Rewrites path in place, every component after the root replaced by the name
// found for it. Returns 1 on success; 0 with path unchanged otherwise.
//
// Separators are backslashes found by MbsStr. With a drive ("C:\") every
// component is looked up; without one the text up to the third separator (a
// network path's "\\server\") or, with fewer than four separators, up to the
// last one is kept as written and only the rest is looked up. Each lookup is
// given the input cut just before the separator that ends the component,
// short names and all; the names found go only into the result. Paths that
// the rebuilt form could not name faithfully are refused: longer than 259
// bytes, holding a '/', a drive not followed by a backslash, or a backslash
// that MbsStr reads as the second byte of a pair behind a single-byte
// katakana (0xA1 to 0xDF).
//
// The one-argument form looks names up with GetLongName, and first keeps a
// path that already names an existing entry exactly as typed (result 1): on
// this system such a path is the entry's own name, byte for byte.
int ExpandLongPath(char* path);
int ExpandLongPath(char* path, const LongNameLookup& lookup);
