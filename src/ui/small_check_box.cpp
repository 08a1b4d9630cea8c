#include "ui/small_check_box.h"

#include <QPainter>
#include <QPalette>

#include <algorithm>

namespace mabrel {

SmallCheckBox::SmallCheckBox(QWidget* parent) : QCheckBox(parent) {}

QSize SmallCheckBox::sizeHint() const { return QSize(9, 12); }

QRect SmallCheckBox::boxRect() const {
  const int side = std::max(1, std::min(width(), height()));
  return QRect((width() - side) / 2, (height() - side) / 2, side, side);
}

void SmallCheckBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect box = boxRect();
  const QPalette::ColorGroup group = isEnabled() ? QPalette::Active : QPalette::Disabled;
  const QColor outline = hasFocus() ? palette().color(group, QPalette::Highlight)
                                    : palette().color(group, QPalette::WindowText);
  painter.fillRect(box, palette().color(group, QPalette::Base));
  // A one-pixel outline on the square's edge pixels.
  painter.fillRect(box.left(), box.top(), box.width(), 1, outline);
  painter.fillRect(box.left(), box.bottom(), box.width(), 1, outline);
  painter.fillRect(box.left(), box.top(), 1, box.height(), outline);
  painter.fillRect(box.right(), box.top(), 1, box.height(), outline);
  if (checkState() == Qt::Unchecked) return;

  // The tick fills the square inside a one-pixel margin within the outline,
  // from a 5 x 5 pattern (the size it has in a 9-pixel box), scaled for
  // others.
  static constexpr const char* kTick[5] = {
      "....X", "...XX", "X.XX.", "XXX..", ".X...",
  };
  const QRect inner = box.adjusted(2, 2, -2, -2);
  if (inner.isEmpty()) return;
  const QColor tick = palette().color(group, QPalette::Text);
  for (int y = 0; y < inner.height(); ++y) {
    for (int x = 0; x < inner.width(); ++x) {
      if (kTick[y * 5 / inner.height()][x * 5 / inner.width()] == 'X') {
        painter.fillRect(inner.left() + x, inner.top() + y, 1, 1, tick);
      }
    }
  }
}

bool SmallCheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

}  // namespace mabrel
