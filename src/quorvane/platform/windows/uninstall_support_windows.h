#pragma once

#include "quorvane/platform/uninstall_support.h"

#include <filesystem>
#include <memory>

namespace quorvane::platform {

// The uninstall support through Windows PowerShell: `powershell` is the program that runs the
// scripts, a name looked up the way the system looks up programs, or a path.
std::unique_ptr<UninstallSupport> powershell_uninstall_support(const std::filesystem::path& powershell);

}  // namespace quorvane::platform
