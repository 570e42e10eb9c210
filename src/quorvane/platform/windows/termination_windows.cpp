#include "quorvane/platform/termination.h"

namespace quorvane::platform {

// A Windows GUI process ends through its windows and the session's end, which reach the
// application as Qt events already.
void quit_on_termination_request(QObject*, std::function<void()>) {}

}  // namespace quorvane::platform
