// PictureBox: a sunken box that keeps whatever has been drawn into it.
//
// The main window uses it for the progress bar. Drawing goes into a backing
// image the size of the inner area (inside the 2-pixel border); the widget
// repaints from that image, so nothing drawn is lost when the box is covered,
// hidden or re-exposed. Coordinates are pixels of the inner area, origin at
// its top-left pixel. ProgressDisplay (progress_display.h) fills it with the
// bar's rectangles.
#pragma once

#include <QColor>
#include <QFrame>
#include <QImage>
#include <QRect>
#include <QSize>

#include <vector>

namespace mabrel {

class PictureBox : public QFrame {
  Q_OBJECT

 public:
  explicit PictureBox(QWidget* parent = nullptr);

  // Size of the inner area in pixels: the widget's size less the border.
  QSize innerSize() const;

  // The background colour: the palette's button colour.
  QColor background() const;

  // Fills the pixels of area (inner coordinates, clipped to the inner area)
  // with colour and schedules a repaint. An area of zero or negative width or
  // height fills nothing.
  void fillRect(const QRect& area, const QColor& colour);

  // fillRect for each of areas, with one repaint of what they cover.
  void fillRects(const std::vector<QRect>& areas, const QColor& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Brings the backing image to the current inner size. The widget's size can
  // change before any resize event arrives (a hidden widget gets its event
  // only when shown), so every use of the image checks first.
  void fitImage();

  QImage image_;
};

}  // namespace mabrel
