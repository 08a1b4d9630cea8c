// Setting up the application and starting the main window.
#include "app/program.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <cstdlib>

#include "settings/kept_file.h"
#include "ui/drop_runner.h"
#include "ui/error_report.h"
#include "ui/file_handoff.h"
#include "ui/form1.h"
#include "ui/instance_lock.h"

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

int runProgram(QApplication& app, QStringList arguments) {
  // The desktop entry's start keeps the settings in the user's settings
  // folder, whatever folder the launcher had as current.
  const bool userSettings = !arguments.isEmpty() && arguments.front() == kUserSettingsOption;
  if (userSettings) arguments.removeFirst();
  // Files given to the program, as a file manager's "Open with" gives them,
  // run as if dropped on the window once it is up.
  const QStringList files = filesFromArguments(arguments);
  Form1Options options;
  if (userSettings) options.settingsFolder = userSettingsFolder();
  options.lockPath = InstanceLock::defaultPath();
  const QString channel = handoffName(options.lockPath);
  bool loaded = false;
  options.endProgram = [&](int status) {
    // Form_Load ends a second copy at once with status 0; its files go to
    // the copy that runs first, silently whether or not it takes them.
    if (!loaded && status == EXIT_SUCCESS && !files.isEmpty()) {
      handOver(channel, files, kHandoffWaitMs);
    }
    endProcess(status);
  };
  Form1 form(std::move(options));
  if (!form.Form_Load()) return 0;
  loaded = true;
  HandoffServer handoff(channel,
                        [&form](const QStringList& paths) { form.drops().enqueue(paths); });
  handoff.listen();
  form.show();
  form.drops().enqueue(files);
  return app.exec();
}

}  // namespace mabrel
