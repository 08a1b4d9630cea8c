// ProgressDisplay: applies ProgressBar's decisions to a PictureBox.
#include "ui/progress_display.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ui/picture_box.h"

namespace mabrel {

namespace {

const QColor kBlockColour(0, 0, 128);

QRect toPixels(const BarRect& rect) { return QRect(rect.x1, rect.y1, rect.width(), rect.height()); }

}  // namespace

void endProgramNow() {
  // _Exit rather than exit: static destructors would tear down Qt's globals
  // while the application object still lives on main's stack. Files are
  // closed after every write, so only the standard streams need flushing.
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

ProgressDisplay::ProgressDisplay(PictureBox& box, std::function<void()> end_program)
    : box_(box),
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
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationDisplayName(),
                    QString::fromUtf8(guard.what()), QMessageBox::Ok, box_.window());
    box.exec();
    end_program_();
    return;
  }
  switch (paint.kind) {
    case ProgressPaint::Kind::kNothing:
      return;
    case ProgressPaint::Kind::kClear:
      box_.fillRect(toPixels(paint.rects.front()), box_.background());
      return;
    case ProgressPaint::Kind::kBlocks:
      break;
  }
  for (const BarRect& rect : paint.rects) {
    box_.fillRect(toPixels(rect), kBlockColour);
  }
}

}  // namespace mabrel
