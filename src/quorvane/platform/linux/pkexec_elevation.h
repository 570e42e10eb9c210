#pragma once

#include "quorvane/platform/elevation.h"

#include <filesystem>

namespace quorvane::platform {

// Root rights through polkit's pkexec. pkexec starts its program with a bare environment, so
// the elevated copy is started through env with the variables it needs to reach the user's
// display and session bus, with QUORVANE_RUNTIME_ROOT naming the runtime folder in use (root's
// own folders would otherwise be chosen), and with this process's QUORVANE_SERVER_OVERRIDE.
class PkexecElevation : public Elevation {
 public:
  // `launcher`: the pkexec program (an empty path: none is installed).
  PkexecElevation(std::filesystem::path launcher, std::filesystem::path runtime_root);

  bool is_admin() const override;
  // Waits while the launcher asks for the password; true once it has handed over to the
  // program (or the program already ended on its own), false when it was refused (pkexec's
  // codes 126 and 127) or could not be started.
  bool start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) override;

 private:
  // The launcher's whole argument vector, its own path first.
  std::vector<std::string> launch_arguments(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments) const;

  std::filesystem::path launcher_;
  std::filesystem::path runtime_root_;
};

}  // namespace quorvane::platform
