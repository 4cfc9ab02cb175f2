#include "shell/WindowFont.h"

#include <QStringList>

namespace {
const QString kDesignFamily = QStringLiteral(u"ＭＳ Ｐゴシック");
const QString kFallbackFamily = QStringLiteral("IPAPGothic");
}  // namespace

QFont WindowFont() {
  // The substitution also covers places that ask for the family by name
  // alone, such as rich text.
  if (QFont::substitutes(kDesignFamily).isEmpty()) QFont::insertSubstitution(kDesignFamily, kFallbackFamily);
  QFont font;
  font.setFamilies({kDesignFamily, kFallbackFamily});
  font.setPixelSize(12);
  font.setWeight(QFont::Normal);
  font.setStyle(QFont::StyleNormal);
  return font;
}
