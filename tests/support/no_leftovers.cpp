#include "support/no_leftovers.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane::testing {

namespace {

#ifdef _WIN32

// When a process was started, as a number that orders start times; 0 when it cannot be told.
ULONGLONG started_at(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// A process keeps the id of its parent after the parent has ended, and ids are used again: only
// a process started after this one can be its child.
std::vector<long> children_of(long parent) {
  std::vector<long> children;
  const ULONGLONG own_start = started_at(GetCurrentProcess());
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (static_cast<long>(entry.th32ParentProcessID) != parent) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (!process) continue;
    const ULONGLONG start = started_at(process);
    CloseHandle(process);
    if (start >= own_start) children.push_back(static_cast<long>(entry.th32ProcessID));
  }
  CloseHandle(snapshot);
  return children;
}

long own_pid() { return static_cast<long>(GetCurrentProcessId()); }

// Named pipes leave no files behind: each is gone with its last handle.
std::vector<std::string> our_pipes() { return {}; }

#else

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

long own_pid() { return ::getpid(); }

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

#endif

}  // namespace

void NoLeftovers::TearDown() {
  EXPECT_EQ(children_of(own_pid()), std::vector<long>{}) << "child processes left behind";
  EXPECT_EQ(our_pipes(), std::vector<std::string>{}) << "configuration pipes left behind";
}

}  // namespace quorvane::testing
