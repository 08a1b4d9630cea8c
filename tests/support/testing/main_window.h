// The main window as the desktop tests drive it: a Form1 on the current
// folder whose message boxes are recorded and whose end-of-program step is
// recorded instead of ending the test, with the steps a user takes on it:
// dropping files, opening the context menu and clicking its items. Uses the
// ui library and Qt Test.
#pragma once

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QWindow>
#include <QtTest>

#include <memory>
#include <vector>

#include "testing/fake_message_boxes.h"
#include "ui/drop_runner.h"
#include "ui/form1.h"
#include "ui/window_menu.h"

namespace mabrel::testing {

class MainWindow {
 public:
  FakeBoxes boxes;
  std::unique_ptr<Form1> form;
  std::vector<int> endStatuses;

  explicit MainWindow(const QString& lockFile) {
    Form1Options options;
    options.boxes = &boxes;
    options.lockPath = lockFile;
    options.endProgram = [this](int status) { endStatuses.push_back(status); };
    form = std::make_unique<Form1>(std::move(options));
  }

  bool start() {
    if (!form->Form_Load()) return false;
    form->show();
    return QTest::qWaitForWindowExposed(form.get());
  }

  QString status() const { return form->findChild<QLabel*>("Label3")->text(); }
  QPushButton* load() const { return form->findChild<QPushButton*>("Command1"); }
  QMenu* menu() const { return form->findChild<QMenu*>("WindowContextMenu"); }
  QAction* anyJpeg() const { return form->findChild<QAction*>("AnyJpegAction"); }
  QAction* openDestination() const { return form->findChild<QAction*>("OpenDestinationAction"); }
  WindowMenu* windowMenu() const { return form->findChild<WindowMenu*>(); }

  // Drags paths over the window and drops them; returns whether the window
  // took the drop.
  bool drop(const std::vector<QString>& paths) {
    QList<QUrl> urls;
    for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
    QMimeData data;
    data.setUrls(urls);
    return drop(data);
  }

  // The same with a drop's text/uri-list as a file manager writes it, handed
  // over byte for byte as the window system does (QMimeData::setData would
  // pass it through QUrl).
  bool dropUriList(const QByteArray& uriList) {
    struct RawDropData : QMimeData {
      QByteArray bytes;
      QStringList formats() const override { return {QStringLiteral("text/uri-list")}; }
      bool hasFormat(const QString& format) const override {
        return format == QLatin1String("text/uri-list");
      }
      QVariant retrieveData(const QString& format, QMetaType) const override {
        return hasFormat(format) ? QVariant(bytes) : QVariant();
      }
    } data;
    data.bytes = uriList;
    return drop(data);
  }

  bool drop(const QMimeData& data) {
    const QPoint at(40, 30);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.get(), &dropped);
    return dropped.isAccepted();
  }

  // Waits until the dropped files have all run.
  bool waitForDrops() {
    return QTest::qWaitFor(
        [this] { return form->drops().waiting().isEmpty() && !form->runGoingOn(); });
  }

  // Opens the menu with the right mouse button and clicks the item.
  void clickMenuItem(QAction* action) {
    QTest::mouseClick(form->windowHandle(), Qt::RightButton, {}, QPoint(20, 20));
    QTRY_VERIFY(menu()->isVisible());
    QTest::mouseClick(menu(), Qt::LeftButton, {}, menu()->actionGeometry(action).center());
    QTRY_VERIFY(!menu()->isVisible());
  }
};

}  // namespace mabrel::testing
