// Process entry point: the uninstall options run before anything else exists; otherwise the
// GUI application runs.

#include "quorvane/app.h"
#include "quorvane/command_line.h"
#include "quorvane/logging_utils.h"
#include "quorvane/platform/system.h"
#include "quorvane/uninstall.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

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
  std::vector<std::string> arguments;
  try {
    arguments = quorvane::platform::command_line_arguments(argc, argv);
    // An elevated copy's runtime folder and server come on its command line.
    quorvane::apply_carried_environment(arguments);
  } catch (const std::exception& error) {
    std::cerr << "Quorvane: " << error.what() << "\n";
    return 1;
  }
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
