#pragma once

// A helper tool run as a child process of the program: how it is started, asked to stop and
// how its end is reported, per host.

class QProcess;

namespace quorvane::platform {

// Prepares `process` before it starts so that the child never outlives the program, also when
// the program itself is killed: on Linux it dies with its parent; on Windows it has no console
// window and is created suspended, to join the program's job in tool_process_started.
void prepare_tool_process(QProcess& process);

// Called right after the start of a prepared `process`, whether or not it started. On Windows
// the tool joins the job that Windows kills when the program ends in any way, and only then
// runs. Throws when it cannot join, after ending the tool.
void tool_process_started(QProcess& process);

// Asks a running tool to end: SIGTERM on Linux; on Windows, where a console tool without a
// window has no polite way to be asked, it is ended at once.
void ask_tool_to_end(QProcess& process);

// The exit code of a tool that has ended: its own code, or on Linux minus the number of the
// signal that ended it.
int tool_exit_code(const QProcess& process);

}  // namespace quorvane::platform
