// Helpers the BMP and PNM readers share.
#pragma once

#include <cstdint>
#include <cstdio>

// Length of the open file in bytes, leaving the position at the start.
// False when the stream cannot be measured (a pipe, for instance).
bool MeasureFile(std::FILE* file, std::uint64_t* length);

// True when a read failed, or the stream ended before the length measured:
// the file shrank after it was measured, or a read stopped short. Either
// way what was read last is not the file's.
bool ReadFellShort(std::FILE* file, std::uint64_t fileLength);
