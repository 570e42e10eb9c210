// Process entry point: the uninstall options run before anything else exists; otherwise the
// GUI application runs.

#include "quorvane/app.h"
#include "quorvane/logging_utils.h"

#include <exception>

int main(int argc, char** argv) {
  try {
    return quorvane::app::main(argc, argv);
  } catch (...) {
    quorvane::log_unhandled(std::current_exception());
    return 1;
  }
}
