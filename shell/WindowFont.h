// The font of both windows and every control in them.
#pragma once

#include <QFont>

// "ＭＳ Ｐゴシック" at 12 pixels. Where that family is missing the texts fall
// back to IPAPGothic, a proportional Japanese gothic, so they never show as
// empty boxes.
QFont WindowFont();
