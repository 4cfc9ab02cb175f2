// Stand-in until the replacement code provides it in writers/SafeReplace.h.
#pragma once

#include <string_view>

// True for the names of our own hidden temporary files, ".<name>.<12
// random characters>", which a killed run can leave behind.
bool IsTemporaryName(std::string_view fileName);
