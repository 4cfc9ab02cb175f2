// The program's icon: a 32 x 32 picture in 16 colours, drawn pixel by pixel
// so that no image file is needed at run time.
#pragma once

#include <QImage>

// An 8-bit indexed image with a 16-entry colour table; entry 0 is transparent.
QImage ProgramIconImage();
