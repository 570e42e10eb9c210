#include "quorvane/platform/tool_process.h"

#include <QProcess>

#include <windows.h>

namespace quorvane::platform {

void prepare_tool_process(QProcess& process) {
  process.setCreateProcessArgumentsModifier(
      [](QProcess::CreateProcessArguments* arguments) { arguments->flags |= CREATE_NO_WINDOW; });
}

// QProcess::terminate posts WM_CLOSE, which a console tool without a window never sees.
void ask_tool_to_end(QProcess& process) { process.kill(); }

int tool_exit_code(const QProcess& process) { return process.exitCode(); }

}  // namespace quorvane::platform
