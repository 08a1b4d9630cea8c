/*
 * Builds the windows' font from faces in order of preference, and shrinks a copy of a given font
 * until a label's text fits.
 */
#include "ui/window_font.h"

#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QStringList>

namespace mabrel {

namespace {

constexpr int kPixelSize = 11;
constexpr int kSmallestPixelSize = 6;

}  // namespace

QFont windowFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans JP"),
                    QStringLiteral("Source Han Sans JP"), QStringLiteral("Yu Gothic UI"),
                    QStringLiteral("Meiryo UI"), QStringLiteral("MS UI Gothic")});
  font.setPixelSize(kPixelSize);
  return font;
}

void setFittedText(QLabel& label, const QFont& font, const QString& text) {
  const int room = label.contentsRect().width();
  // Starts from the given font, not the label's, so a short text after a long one regains full
  // size; at 6 pixels a text still too wide is set anyway.
  QFont fitted = font;
  while (fitted.pixelSize() > kSmallestPixelSize &&
         QFontMetrics(fitted).horizontalAdvance(text) > room) {
    fitted.setPixelSize(fitted.pixelSize() - 1);
  }
  if (label.font() != fitted) label.setFont(fitted);
  if (label.text() != text) label.setText(text);
}

}  // namespace mabrel
