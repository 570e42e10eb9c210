#pragma once

#include <QObject>

#include <functional>

namespace quorvane::platform {

// Asks the application to quit, on its own thread, when the system asks the process to end
// (SIGTERM, SIGINT, SIGHUP on Linux), so that the normal shut-down stops the proxy core and
// clears the system proxy. `owner` bounds the arrangement's lifetime.
void quit_on_termination_request(QObject* owner, std::function<void()> quit);

}  // namespace quorvane::platform
