// SmallCheckBox: a check box drawn to fit the chooser's 9 x 12 pixel boxes.
//
// A style's own indicator is 13 pixels or more and would be cut to a white
// patch at this size, so this box draws itself: a 9-pixel square with a
// one-pixel outline, centred in the height, and a tick inside it when checked.
// The caption is kept (it names the box) but never drawn, as the narrow box
// never showed it. A click anywhere on the widget toggles it, and Space does
// when it has the focus, which the outline shows in the highlight colour.
#pragma once

#include <QCheckBox>

namespace mabrel {

class SmallCheckBox : public QCheckBox {
  Q_OBJECT

 public:
  explicit SmallCheckBox(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  // The square the box is drawn in, in widget coordinates.
  QRect boxRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
};

}  // namespace mabrel
