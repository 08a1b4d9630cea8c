// The standard error report's text, and the end of the process.
#include "ui/error_report.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <system_error>

#include "platform/system_reason.h"
#include "platform/path_text.h"

namespace mabrel {

namespace {

QString reasonText(const std::error_code& code) {
  return QString::fromStdString(systemReason(code));
}

}  // namespace

ErrorReport errorReportFor(const std::exception& failure) {
  if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&failure)) {
    QString description = reasonText(fs->code());
    if (!fs->path1().empty()) description += '\n' + QString::fromStdString(fromPath(fs->path1()));
    return {fs->code().value(), description};
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    return {system->code().value(), reasonText(system->code())};
  }
  if (dynamic_cast<const std::bad_alloc*>(&failure)) {
    const std::error_code code = std::make_error_code(std::errc::not_enough_memory);
    return {code.value(), reasonText(code)};
  }
  return {0, QString::fromLocal8Bit(failure.what())};
}

QString errorReportText(const ErrorReport& report) {
  return QStringLiteral("実行時エラー '%1':\n\n%2").arg(report.number).arg(report.description);
}

void endProcess(int status) {
  // _Exit rather than exit: static destructors would tear down Qt's globals
  // while the application object still lives on main's stack, and a run in
  // progress must not get to write anything more.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace mabrel
