#include "support/no_leftovers.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane::testing {

namespace {

std::vector<long> children_of(long parent) {
  std::vector<long> children;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(std::stol(name));
    }
  }
  return children;
}

std::vector<std::string> our_pipes() {
  std::vector<std::string> found;
  std::string prefix = "quorvane-config-" + std::to_string(::getpid()) + "-";
  std::error_code ignored;
  for (const auto& folder : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
    if (folder.path().filename().string().rfind("quorvane-pipe-", 0) != 0) continue;
    for (const auto& entry : fs::directory_iterator(folder.path(), ignored)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().string());
    }
  }
  return found;
}

}  // namespace

void NoLeftovers::TearDown() {
  EXPECT_EQ(children_of(::getpid()), std::vector<long>{}) << "child processes left behind";
  EXPECT_EQ(our_pipes(), std::vector<std::string>{}) << "configuration pipes left behind";
}

}  // namespace quorvane::testing
