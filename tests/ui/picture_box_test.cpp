// Widget tests of the picture box and of the progress bar drawn into it,
// rendered on the offscreen platform.
#include <QImage>
#include <QWidget>

#include <QtTest>
#include <memory>

#include "testing/fake_message_boxes.h"
#include "ui/picture_box.h"
#include "ui/progress_display.h"

namespace mabrel {

namespace {

constexpr QRgb kBlock = qRgb(0, 0, 128);
constexpr int kBorder = 2;

// The colour of inner pixel (x, y) in the rendered widget.
QRgb innerPixel(const QImage& shot, int x, int y) { return shot.pixel(x + kBorder, y + kBorder); }

}  // namespace

class PictureBoxTest : public QObject {
  Q_OBJECT

 private slots:
  // The box sits in a window, as in the main window: a child starts out
  // smaller than the bar and is sized before it is ever shown.
  void init() {
    window_ = std::make_unique<QWidget>();
    box_ = new PictureBox(window_.get());
    // 4095 x 255 twips at 15 twips per pixel.
    box_->setGeometry(8, 64, 273, 17);
  }
  void cleanup() {
    window_.reset();
    boxes_.shown.clear();
  }

  void innerAreaGivesTheMainWindowsGeometry() {
    QCOMPARE(box_->innerSize(), QSize(269, 13));
    ProgressDisplay display(*box_, boxes_, [] {});
    const ProgressGeometry& g = display.bar().geometry();
    QCOMPARE(g.PH, 12.0f);
    QCOMPARE(g.PW, 269.0f);
    QCOMPARE(g.XW, 7.0f);
    QCOMPARE(g.XP, 10.0f);
  }

  void blocksGapsAndClearRender() {
    ProgressDisplay display(*box_, boxes_, [] { QFAIL("program ended"); });
    // Drawn before the box is first shown, as the main window does.
    display.setProgressRange(0, 269);
    display.DrawProgress(0);
    display.DrawProgress(155);  // blocks 0 to 15
    display.DrawProgress(55);   // 0 to 5 again; 6 to 15 stay
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));

    const QRgb bg = box_->background().rgb();
    QImage shot = box_->grab().toImage();
    QCOMPARE(shot.size(), QSize(273, 17));
    QCOMPARE(innerPixel(shot, 1, 1), kBlock);     // block 0, first pixel
    QCOMPARE(innerPixel(shot, 7, 11), kBlock);    // block 0, last pixel
    QCOMPARE(innerPixel(shot, 8, 5), bg);         // gap after block 0
    QCOMPARE(innerPixel(shot, 10, 5), bg);        // gap, last pixel
    QCOMPARE(innerPixel(shot, 11, 5), kBlock);    // block 1
    QCOMPARE(innerPixel(shot, 157, 11), kBlock);  // block 15, kept
    QCOMPARE(innerPixel(shot, 161, 5), bg);       // block 16, never drawn
    QCOMPARE(innerPixel(shot, 0, 0), bg);         // margin above and left
    QCOMPARE(innerPixel(shot, 4, 12), bg);        // margin below
    QVERIFY(shot.pixel(0, 0) != kBlock);          // the border

    display.DrawProgress(0);
    shot = box_->grab().toImage();
    QCOMPARE(innerPixel(shot, 1, 1), bg);
    QCOMPARE(innerPixel(shot, 157, 11), bg);
  }

  void onlyNewBlocksAreDrawnUntilTheBarIsCleared() {
    ProgressDisplay display(*box_, boxes_, [] { QFAIL("program ended"); });
    display.setProgressRange(0, 269);
    display.DrawProgress(55);  // blocks 0 to 5
    // A mark on block 0: drawn again, it would turn blue.
    const QRgb mark = qRgb(255, 0, 0);
    box_->fillRect(QRect(0, 0, 8, 12), QColor(mark));
    display.DrawProgress(155);  // blocks 0 to 15, of which 6 to 15 are new
    QImage shot = box_->grab().toImage();
    QCOMPARE(innerPixel(shot, 1, 1), mark);
    QCOMPARE(innerPixel(shot, 151, 5), kBlock);  // block 15
    QCOMPARE(innerPixel(shot, 161, 5), box_->background().rgb());

    display.DrawProgress(0);
    display.DrawProgress(55);
    shot = box_->grab().toImage();
    QCOMPARE(innerPixel(shot, 1, 1), kBlock);
    QCOMPARE(innerPixel(shot, 151, 5), box_->background().rgb());
  }

  void guardShowsItsTextThenEndsTheProgram_data() {
    QTest::addColumn<qint64>("min");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<qint64>("p");
    QTest::addColumn<QString>("text");
    QTest::newRow("inverted range")
        << qint64(10) << qint64(5) << qint64(3) << QStringLiteral("PMin > PMax");
    QTest::newRow("past the end") << qint64(0) << qint64(269) << qint64(270)
                                  << QString::fromUtf8("ｵｰﾊﾞｰﾌﾛｰ");
  }

  void guardShowsItsTextThenEndsTheProgram() {
    QFETCH(qint64, min);
    QFETCH(qint64, max);
    QFETCH(qint64, p);
    QFETCH(QString, text);

    int ends = 0;
    QStringList shownBeforeEnd;
    ProgressDisplay display(*box_, boxes_, [&] {
      ++ends;
      shownBeforeEnd = boxes_.shown;
    });
    display.setProgressRange(min, max);
    display.DrawProgress(p);

    // The guard speaks through the window's message boxes, before the end.
    QCOMPARE(boxes_.shown, QStringList{text});
    QCOMPARE(shownBeforeEnd, QStringList{text});
    QCOMPARE(ends, 1);
    const QImage shot = box_->grab().toImage();
    QCOMPARE(innerPixel(shot, 1, 1), box_->background().rgb());
  }

 private:
  std::unique_ptr<QWidget> window_;
  PictureBox* box_ = nullptr;  // owned by window_
  testing::FakeBoxes boxes_;
};

}  // namespace mabrel

QTEST_MAIN(mabrel::PictureBoxTest)
#include "picture_box_test.moc"
