#pragma once

#include "quorvane/async/task.h"
#include "quorvane/async/task_loop.h"

namespace quorvane {
class AppController;
struct AppPaths;
}

namespace quorvane::app {

// Builds and runs the GUI application; returns the process exit code (0). Failures before the
// event loop runs escape to the caller.
int main(int argc, char** argv);

// Tells the user that another copy of the program runs on the same runtime folder, and waits
// until the message is closed. Writes nothing to the runtime folder.
void _tell_already_running(const AppPaths& paths);

// The start-up task: the resume connect or the start-up synchronisation, then what follows.
async::Task<void> startup(AppController& controller);

// The task loop's handler of failures that no code received: one ERROR record.
void _loop_exception_handler(async::TaskLoop& event_loop, const async::FailureContext& context);

}  // namespace quorvane::app
