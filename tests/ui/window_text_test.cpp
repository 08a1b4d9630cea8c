// Tests that every fixed text of both windows shows whole in the windows'
// font: rendered offscreen and compared, pixel for pixel, with the same text
// drawn where it has room; and that the check boxes and list rows fit.
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/path_text.h"
#include "settings/choice_state.h"
#include "testing/fake_message_boxes.h"
#include "testing/temp_dir.h"
#include "ui/form1.h"
#include "ui/form2.h"
#include "ui/small_check_box.h"
#include "ui/window_font.h"

namespace fs = std::filesystem;
using mabrel::testing::FakeBoxes;

namespace {

// The smallest rectangle holding every pixel of image that differs from its
// top-left pixel (the background); empty when there is none.
QRect ink(const QImage& image) {
  const QRgb background = image.pixel(0, 0);
  QRect found;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != background) found |= QRect(x, y, 1, 1);
    }
  }
  return found;
}

// label's text drawn as label draws it, in a label of the given size.
QImage drawnAt(const QLabel& label, QSize size) {
  QLabel twin(label.text());
  twin.setFont(label.font());
  twin.setAlignment(label.alignment());
  twin.setMargin(label.margin());
  twin.setIndent(label.indent());
  twin.resize(size);
  return twin.grab().toImage();
}

// Fails unless label shows its whole text: drawn three times as wide and as
// high, the text keeps its width and height, and it ends within the label.
void checkWhole(QLabel& label, const char* name) {
  const QRect shown = ink(label.grab().toImage());
  const QRect roomy = ink(drawnAt(label, label.size() * 3));
  const QRect wide = ink(drawnAt(label, QSize(label.width() * 3, label.height())));
  const QString what = QStringLiteral("%1 \"%2\": %3 x %4 of %5 x %6 shown, label %7 x %8")
                           .arg(name, label.text())
                           .arg(shown.width())
                           .arg(shown.height())
                           .arg(roomy.width())
                           .arg(roomy.height())
                           .arg(label.width())
                           .arg(label.height());
  QVERIFY2(!roomy.isEmpty(), qPrintable(what));
  QVERIFY2(wide.right() < label.width(), qPrintable(what));
  QVERIFY2(shown.size() == roomy.size(), qPrintable(what));
}

struct Windows {
  FakeBoxes boxes;
  std::unique_ptr<mabrel::Form1> form1;
  mabrel::ChoiceState state;
  std::unique_ptr<mabrel::Form2> form2;

  explicit Windows(const fs::path& lock) {
    mabrel::Form1Options options;
    options.boxes = &boxes;
    options.lockPath = QString::fromStdString(lock.string());
    options.endProgram = [](int) {};
    form1 = std::make_unique<mabrel::Form1>(std::move(options));
    form2 = std::make_unique<mabrel::Form2>(state, boxes);
  }
};

}  // namespace

class WindowTextTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    temp_.emplace();
    saved_ = fs::current_path();
    const fs::path work = fs::canonical(temp_->path());
    std::ofstream(work / "abc.bin") << "x";
    // A name in UTF-8, which a narrow path would read in the ANSI code page
    // on Windows.
    std::ofstream(work / mabrel::toPath("写真.bin")) << "x";
    fs::current_path(work);
    windows_ = std::make_unique<Windows>(work / "mabrel.lock");
  }
  void cleanup() {
    windows_.reset();
    fs::current_path(saved_);
    temp_.reset();
  }

  void fixedLabelsShowTheirWholeText_data() {
    QTest::addColumn<bool>("chooser");
    QTest::addColumn<QString>("name");
    QTest::newRow("Form1 Label1") << false << "Label1";
    QTest::newRow("Form1 Label2") << false << "Label2";
    QTest::newRow("Form2 Label2") << true << "Label2";
    QTest::newRow("Form2 Label3") << true << "Label3";
  }
  void fixedLabelsShowTheirWholeText() {
    QFETCH(bool, chooser);
    QFETCH(QString, name);
    QWidget* window =
        chooser ? static_cast<QWidget*>(windows_->form2.get()) : windows_->form1.get();
    auto* label = window->findChild<QLabel*>(name);
    QVERIFY(label);
    QVERIFY(!label->text().isEmpty());
    checkWhole(*label, qPrintable(name));
  }

  void statusLineShowsWholeCounts_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("smaller");
    QTest::newRow("a run's end, four digits") << " 1625個の作成を終了" << false;
    QTest::newRow("a run's end, 9999") << " 9999個の作成を終了" << false;
    QTest::newRow("during a run, 9999") << "  9999個目を抽出" << false;
    QTest::newRow("five digits") << " 12345個の作成を終了" << false;
    QTest::newRow("six digits, drawn smaller") << " 123456個の作成を終了" << true;
    QTest::newRow("eight digits, drawn smaller") << " 12345678個の作成を終了" << true;
    QTest::newRow("short again") << "  001個目を抽出" << false;
  }
  void statusLineShowsWholeCounts() {
    QFETCH(QString, status);
    QFETCH(bool, smaller);
    mabrel::Form1& form = *windows_->form1;
    // A long status first, so that a short one must come back to full size.
    form.setStatus(" 99999999個の作成を終了");
    form.setStatus(status.toStdString());
    auto* label = form.findChild<QLabel*>("Label3");
    QVERIFY(label);
    QCOMPARE(label->text(), status);
    checkWhole(*label, "Label3");
    const int size = label->font().pixelSize();
    const int full = mabrel::windowFont().pixelSize();
    if (smaller) {
      QVERIFY2(size < full, qPrintable(QString::number(size)));
    } else {
      QCOMPARE(size, full);
    }
  }

  void buttonTextsFitTheirButtons() {
    for (QWidget* window : {static_cast<QWidget*>(windows_->form1.get()),
                            static_cast<QWidget*>(windows_->form2.get())}) {
      for (QPushButton* button : window->findChildren<QPushButton*>()) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const QFontMetrics metrics(button->font());
        const QString what = button->objectName() + " " + button->text();
        QVERIFY2(metrics.horizontalAdvance(button->text()) <= room.width(), qPrintable(what));
        QVERIFY2(metrics.height() <= button->height(), qPrintable(what));
      }
    }
  }

  void checkBoxesDrawWholeBoxAndTick() {
    for (const char* name : {"Check1", "Check2"}) {
      auto* box = windows_->form2->findChild<mabrel::SmallCheckBox*>(name);
      QVERIFY2(box, name);
      QCOMPARE(box->size(), QSize(9, 12));
      const QRect square = box->boxRect();
      QCOMPARE(square, QRect(0, 1, 9, 9));
      // The dialog's own click logic would put Check1 back; only the drawing
      // is looked at here.
      const QSignalBlocker quiet(box);
      for (bool checked : {false, true}) {
        box->setChecked(checked);
        const QImage image = box->grab().toImage();
        const QRgb outline = image.pixel(square.topLeft());
        const QRgb inside = image.pixel(square.center().x(), square.top() + 1);
        QVERIFY(outline != inside);
        // The outline is whole on all four sides.
        for (int i = 0; i < square.width(); ++i) {
          QCOMPARE(image.pixel(square.left() + i, square.top()), outline);
          QCOMPARE(image.pixel(square.left() + i, square.bottom()), outline);
          QCOMPARE(image.pixel(square.left(), square.top() + i), outline);
          QCOMPARE(image.pixel(square.right(), square.top() + i), outline);
        }
        // Inside the outline: the box's colour, and the tick when checked,
        // clear of the outline by a pixel.
        int tick = 0;
        for (int y = square.top() + 1; y < square.bottom(); ++y) {
          for (int x = square.left() + 1; x < square.right(); ++x) {
            const bool margin = y == square.top() + 1 || y == square.bottom() - 1 ||
                                x == square.left() + 1 || x == square.right() - 1;
            if (image.pixel(x, y) == inside) continue;
            QVERIFY2(!margin, qPrintable(QStringLiteral("%1 at %2, %3").arg(name).arg(x).arg(y)));
            ++tick;
          }
        }
        if (checked) {
          QVERIFY2(tick >= 9, name);
        } else {
          QCOMPARE(tick, 0);
        }
      }
    }
  }

  void listRowsAreOneHeight() {
    auto* list = windows_->form2->findChild<QListWidget*>("File1");
    QVERIFY(list);
    QCOMPARE(list->count(), 2);
    const int latin = list->visualItemRect(list->item(0)).height();
    QCOMPARE(list->item(1)->text(), QString("写真.bin"));
    QCOMPARE(list->visualItemRect(list->item(1)).height(), latin);
    QVERIFY(QFontMetrics(list->font()).height() <= latin);
  }

 private:
  std::optional<mabrel::fixtures::TempDir> temp_;
  fs::path saved_;
  std::unique_ptr<Windows> windows_;
};

QTEST_MAIN(WindowTextTest)
#include "window_text_test.moc"
