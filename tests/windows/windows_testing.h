#pragma once

// Helpers of the Windows backend tests.

#include "quorvane/platform/child_process.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvane::testing {

// With its drive: the build's folder names none, and a child working on another drive would
// look for it there.
inline std::filesystem::path windows_tool(const char* name) {
  return std::filesystem::absolute(std::filesystem::path(QUORVANE_TEST_TOOLS_DIR) / (std::string(name) + ".exe"));
}

inline std::string read_to_end(platform::OutputStream& stream) {
  std::string text;
  char buffer[4096];
  while (std::size_t count = stream.read(buffer, sizeof buffer)) text.append(buffer, count);
  return text;
}

// Whether the process `pid` ends (or has ended) within `limit`.
inline bool process_ends(std::int64_t pid, std::chrono::milliseconds limit) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return true;  // gone already
  const bool ended = WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

}  // namespace quorvane::testing
