// Helpers the BMP and PNM readers share.
#pragma once

#include <cstdint>
#include <cstdio>

// Length of the open file in bytes, leaving the position at the start.
// False when the stream cannot be measured (a pipe, for instance).
bool MeasureFile(std::FILE* file, std::uint64_t* length);
