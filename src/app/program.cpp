// Setting up the application and starting the main window.
#include "app/program.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include "ui/form1.h"

// The resources live in a static library, where nothing else would pull their
// registration into the program; this names it. Outside any namespace, as the
// macro requires.
static void initResources() {
  static bool done = false;
  if (done) return;
  Q_INIT_RESOURCE(mabrel);
  done = true;
}

namespace mabrel {

QIcon programIcon() {
  initResources();
  QIcon icon;
  icon.addFile(QStringLiteral(":/icons/mabrel-32.png"), QSize(32, 32));
  icon.addFile(QStringLiteral(":/icons/mabrel-16.png"), QSize(16, 16));
  return icon;
}

void setUpApplication(QApplication& app) {
  // Only the application name: a display name would also be appended to every
  // window title by the window system integration, and the run's title
  // "Mabrel_" + source must stand alone. Message boxes fall back to this name.
  QApplication::setApplicationName(QStringLiteral("Mabrel"));
  QApplication::setDesktopFileName(QStringLiteral("mabrel"));
  app.setWindowIcon(programIcon());
  // The program speaks Japanese whatever the desktop's language, so Qt's own
  // texts (the standard buttons of message boxes, "キャンセル") do too. Without
  // the translation installed they stay English.
  auto* qtTexts = new QTranslator(&app);
  if (qtTexts->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"),
                    QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(qtTexts);
  } else {
    delete qtTexts;
  }
}

int runProgram(QApplication& app) {
  Form1 form;
  if (!form.Form_Load()) return 0;
  form.show();
  return app.exec();
}

}  // namespace mabrel
