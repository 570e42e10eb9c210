#pragma once

#include "quorvane/async/task.h"
#include "quorvane/async/task_loop.h"
#include "quorvane/i18n.h"

#include <initializer_list>
#include <string_view>

namespace quorvane {
class AppController;
struct AppPaths;
}

namespace quorvane::app {

// Builds and runs the GUI application; returns the process exit code: 0, or 1 when the runtime
// folder cannot be held. Failures before the event loop runs escape to the caller.
int main(int argc, char** argv);

// Tells the user why the program does not start (the catalogue text of `key` with `values`, in
// the saved language, else the system's), and waits until the message is closed. Writes
// nothing to the runtime folder: another copy may have it.
void _tell_before_start(const AppPaths& paths, std::string_view key, std::initializer_list<TextArg> values = {});

// The start-up task: the resume connect or the start-up synchronisation, then what follows.
async::Task<void> startup(AppController& controller);

// The task loop's handler of failures that no code received: one ERROR record.
void _loop_exception_handler(async::TaskLoop& event_loop, const async::FailureContext& context);

}  // namespace quorvane::app
