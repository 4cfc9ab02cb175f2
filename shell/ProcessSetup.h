// What the window program does to its own process before anything else.
#pragma once

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later can take one of those numbers and
// receive text meant for a terminal; and ignores SIGXFSZ, so that a write
// beyond the file size limit fails with EFBIG instead of ending the program.
// Returns false when a closed standard descriptor could not be opened.
bool PrepareProcess();
