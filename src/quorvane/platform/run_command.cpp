/*
 * Runs one command synchronously through QProcess, with a single time limit covering both its
 * start and its run, and collects its two output streams separately.
 */
#include "quorvane/platform/run_command.h"

#include "quorvane/util/qt_text.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace quorvane::platform {

CommandResult run_command(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit) {
  QStringList list;
  for (const auto& argument : arguments) list << util::qstr(argument);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  // A command that reads its input sees the end at once instead of waiting for input until the
  // limit.
  process.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
  QDeadlineTimer deadline(limit);
  process.start(util::qstr(program), list);
  if (!process.waitForStarted(static_cast<int>(limit.count()))) {
    throw std::runtime_error("Cannot run " + program + ": " + util::str(process.errorString()));
  }
  // Only what the start left of the limit remains. The clamp to 0 matters because QProcess takes a
  // negative time as no limit.
  if (!process.waitForFinished(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) {
    process.kill();
    // Waits without a limit for the killed process to be gone before `process` is destroyed.
    process.waitForFinished(-1);
    throw std::runtime_error("Command " + program + " timed out after " + std::to_string(limit.count()) + " ms");
  }
  CommandResult result;
  // After a crash exitCode() carries no ordinary exit status, so -1 stands in for it.
  result.exit_code = process.exitStatus() == QProcess::CrashExit ? -1 : process.exitCode();
  result.standard_output = util::str(process.readAllStandardOutput());
  result.standard_error = util::str(process.readAllStandardError());
  return result;
}

}  // namespace quorvane::platform
