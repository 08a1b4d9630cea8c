// ProgressDisplay: applies ProgressBar's decisions to a PictureBox.
#include "ui/progress_display.h"

#include <QString>

#include <algorithm>
#include <utility>
#include <vector>

#include "ui/message_boxes.h"
#include "ui/picture_box.h"

namespace mabrel {

namespace {

const QColor kBlockColour(0, 0, 128);

QRect toPixels(const BarRect& rect) { return QRect(rect.x1, rect.y1, rect.width(), rect.height()); }

}  // namespace

ProgressDisplay::ProgressDisplay(PictureBox& box, MessageBoxes& boxes,
                                 std::function<void()> end_program)
    : box_(box),
      boxes_(boxes),
      bar_(progressGeometry(box.innerSize().width(), box.innerSize().height())),
      end_program_(std::move(end_program)) {}

void ProgressDisplay::setProgressRange(std::int64_t min, std::int64_t max) {
  bar_.setProgressRange(min, max);
}

void ProgressDisplay::DrawProgress(std::int64_t p) {
  ProgressPaint paint;
  try {
    paint = bar_.DrawProgress(p);
  } catch (const ProgressGuardError& guard) {
    boxes_.information(QString::fromUtf8(guard.what()));
    end_program_();
    return;
  }
  switch (paint.kind) {
    case ProgressPaint::Kind::kNothing:
      return;
    case ProgressPaint::Kind::kClear:
      box_.fillRect(toPixels(paint.rects.front()), box_.background());
      filled_ = 0;
      return;
    case ProgressPaint::Kind::kBlocks:
      break;
  }
  // The bar asks for every block from the first to the position's; those
  // already filled since the last clear stay as they are, so only the new ones
  // are drawn and repainted.
  std::vector<QRect> fresh;
  for (std::size_t i = filled_; i < paint.rects.size(); ++i) {
    fresh.push_back(toPixels(paint.rects[i]));
  }
  filled_ = std::max(filled_, paint.rects.size());
  box_.fillRects(fresh, kBlockColour);
}

}  // namespace mabrel
