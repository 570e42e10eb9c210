#pragma once

// A helper tool run as a child process of the program: how it is started, asked to stop and
// how its end is reported, per host.

class QProcess;

namespace quorvane::platform {

// Prepares `process` before it starts: no console window (Windows); the child dies with the
// program, also when the program itself is killed (Linux).
void prepare_tool_process(QProcess& process);

// Asks a running tool to end: SIGTERM on Linux; on Windows, where a console tool without a
// window has no polite way to be asked, it is ended at once.
void ask_tool_to_end(QProcess& process);

// The exit code of a tool that has ended: its own code, or on Linux minus the number of the
// signal that ended it.
int tool_exit_code(const QProcess& process);

}  // namespace quorvane::platform
