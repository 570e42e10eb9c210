#include "quorvane/platform/tool_process.h"

#include <QProcess>

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace quorvane::platform {

void prepare_tool_process(QProcess& process) {
  // Runs in the child between fork and exec: only async-signal-safe calls belong here. A
  // program that died before the request took effect is noticed by the changed parent.
  pid_t parent = ::getpid();
  process.setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
  });
}

void tool_process_started(QProcess&) {}

void ask_tool_to_end(QProcess& process) { process.terminate(); }

int tool_exit_code(const QProcess& process) {
  return process.exitStatus() == QProcess::CrashExit ? -process.exitCode() : process.exitCode();
}

}  // namespace quorvane::platform
