// The program's icon: a picture in 16 colours, drawn pixel by pixel so that
// no image file is needed at run time. The design is laid out on a 32 x 32
// grid; other sizes draw the same shapes at their own resolution, so every
// size is as sharp as the 32 x 32 one.
#pragma once

#include <QIcon>
#include <QImage>
#include <array>

// The sizes of the desktop's icon theme that the program provides.
inline constexpr std::array<int, 8> kProgramIconSizes{16, 22, 24, 32, 48, 64, 128, 256};

// A size x size 8-bit indexed image with a 16-entry colour table; entry 0
// is transparent.
QImage ProgramIconImage(int size = 32);
// Every size of kProgramIconSizes in one icon, for the windows.
QIcon ProgramIcon();
