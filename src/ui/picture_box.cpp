// PictureBox: a QFrame over a persistent backing image; see picture_box.h.
#include "ui/picture_box.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

#include <utility>

namespace mabrel {

PictureBox::PictureBox(QWidget* parent) : QFrame(parent) {
  // A plain sunken panel draws exactly lineWidth pixels on every side,
  // whatever the style, so the inner area is the size less 4 both ways.
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(2);
  fitImage();
}

QSize PictureBox::innerSize() const { return contentsRect().size(); }

QColor PictureBox::background() const { return palette().color(QPalette::Button); }

void PictureBox::fillRect(const QRect& area, const QColor& colour) { fillRects({area}, colour); }

void PictureBox::fillRects(const std::vector<QRect>& areas, const QColor& colour) {
  fitImage();
  QRect changed;
  QPainter painter;
  for (const QRect& area : areas) {
    // Checked before clipping: QRect's intersection would normalise a
    // negative size into a real area.
    if (area.width() <= 0 || area.height() <= 0) continue;
    const QRect clipped = area.intersected(image_.rect());
    if (clipped.isEmpty()) continue;
    if (!painter.isActive()) painter.begin(&image_);
    painter.fillRect(clipped, colour);
    changed |= clipped;
  }
  if (!changed.isEmpty()) update(changed.translated(contentsRect().topLeft()));
}

void PictureBox::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  fitImage();
  QPainter painter(this);
  painter.drawImage(contentsRect().topLeft(), image_);
}

void PictureBox::fitImage() {
  if (innerSize() == image_.size()) {
    return;
  }
  // Keep what was drawn where it still fits; new area starts as background.
  QImage fitted(innerSize(), QImage::Format_RGB32);
  fitted.fill(background());
  if (!image_.isNull()) {
    QPainter painter(&fitted);
    painter.drawImage(0, 0, image_);
  }
  image_ = std::move(fitted);
}

}  // namespace mabrel
