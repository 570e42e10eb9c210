#pragma once

#include "quorvane/platform/uninstall_support.h"

#include <filesystem>
#include <memory>

namespace quorvane::platform {

// The uninstall support through Windows PowerShell: `powershell` is the path of the program that
// runs the scripts (the host's is the system's own, by its full path).
std::unique_ptr<UninstallSupport> powershell_uninstall_support(const std::filesystem::path& powershell);

}  // namespace quorvane::platform
