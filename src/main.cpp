// Process entry point: the uninstall options run before anything else exists; otherwise the
// GUI application runs.

#include "quorvane/app.h"
#include "quorvane/command_line.h"
#include "quorvane/logging_utils.h"
#include "quorvane/uninstall.h"

#include <exception>
#include <iostream>

namespace {

// The uninstall options run before logging is set up: a failure goes to standard error alone.
int run_uninstall_option(int (*option)()) {
  try {
    return option();
  } catch (const std::exception& error) {
    std::cerr << "Quorvane: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = quorvane::arguments_of(argc, argv);
  if (quorvane::has_option(arguments, "--prepare-uninstall")) {
    return run_uninstall_option(quorvane::uninstall::prepare_uninstall);
  }
  if (quorvane::has_option(arguments, "--cleanup-runtime")) {
    return run_uninstall_option(quorvane::uninstall::cleanup_runtime);
  }
  try {
    return quorvane::app::main(argc, argv);
  } catch (...) {
    quorvane::log_unhandled(std::current_exception());
    return 1;
  }
}
