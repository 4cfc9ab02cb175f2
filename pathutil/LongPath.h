// Long path expansion: short (8.3) components of a backslash-separated path
// replaced by the names their directories store.
#pragma once

#include <functional>

// The first occurrence of pattern in text at a character boundary, or null.
// Every byte from 0x80 up starts a two-byte character.
const char* MbsStr(const char* text, const char* pattern);

// buffer holds a path of at most 259 bytes; on success it is replaced by the
// name of the entry that path names, without its directory, and 1 returned.
// Returns 0 and leaves the buffer as it was when nothing matches.
int GetLongName(char* buffer);

// Rewrites path in place, every component after the root replaced by the name
// found for it. Returns 1 on success; 0 with path unchanged otherwise.
int ExpandLongPath(char* path);
