#include "support/core_standin.h"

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
  fs::copy_file(fs::path(QUORVANE_TEST_TOOLS_DIR) / "singbox_standin", paths_.source_core_dir / "sing-box");
}

void CoreStandin::script(const std::string& text) const { write_file(runtime_file("standin-script.txt"), text); }

int CoreStandin::runs() const {
  std::string text = read_file(runtime_file("standin-runs.txt"));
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
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace quorvane::testing
