#include "support/core_standin.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quorvane::testing {

CoreStandin::CoreStandin() {
  if (!folder_.isValid()) throw std::runtime_error("No temporary folder");
  fs::path root = folder_.path().toStdString();
  paths_ = build_paths(root / "install", root / "runtime");
  fs::create_directories(paths_.source_core_dir);
  fs::create_directories(paths_.runtime_core_dir);
#ifndef _WIN32
  // The stand-in is a Linux program; on Windows the core's tests that start it are not built.
  fs::copy_file(fs::path(QUORVANE_TEST_TOOLS_DIR) / "singbox_standin", paths_.source_core_dir / "sing-box");
#endif
}

void CoreStandin::script(const std::string& text) const { write_file(runtime_file("standin-script.txt"), text); }

int CoreStandin::runs() const {
  std::string text = read_file(runtime_file("standin-runs.txt"));
  // A missing file also reads as empty, so the count is 0 before the first start.
  return text.empty() ? 0 : std::stoi(text);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

bool process_ended(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return true;
  // A zero timeout asks for the current state without blocking, so a caller that needs to wait
  // must poll.
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself contain spaces or ")", so the search
  // starts from the end. In "7 (a b) Z" the last ")" is at 6 and the state letter at 8.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
#endif
}

}  // namespace quorvane::testing
