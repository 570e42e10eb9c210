/*
 * Finds processes by name through /proc and ends one by number through kill, with the outcome put
 * into a CommandResult as if a command had run. query() walks the numbered folders, keeps those
 * whose command name matches without regard to ASCII case, and prints them as JSON. A process may
 * end between two of these reads: a lost name drops the entry, a lost path leaves it null.
 * end_process() turns the result of kill into an exit code and a text.
 */
#include "quorvane/platform/linux/proc_processes.h"

#include "quorvane/util/json_writer.h"
#include "quorvane/util/text.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// /proc also holds entries such as "self" and "meminfo"; the all-digit names are the processes,
// and query() can hand them to stoll.
bool is_process_folder(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty when the process has gone meanwhile.
std::string command_name(const fs::path& folder) {
  std::ifstream file(folder / "comm");
  std::string name;
  std::getline(file, name);
  return name;
}

nlohmann::ordered_json executable_of(const fs::path& folder) {
  fs::path target = process_executable(folder);
  if (target.empty()) return nullptr;
  return util::sanitize_utf8(target.string());
}

}  // namespace

fs::path process_executable(const fs::path& folder) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code error;
  std::string target = fs::read_symlink(folder / "exe", error).string();
  if (error) return {};
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

CommandResult ProcProcesses::query(const std::vector<std::string>& names) {
  std::vector<std::string> wanted;
  for (const auto& name : names) wanted.push_back(util::to_lower_ascii(name));

  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  std::error_code error;
  // The constructor and increment both report through error. Either failure ends the loop and is
  // thrown after it, so a partial list is not returned.
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::string pid = it->path().filename().string();
    if (!is_process_folder(pid)) continue;
    std::string name = command_name(it->path());
    if (name.empty() || std::find(wanted.begin(), wanted.end(), util::to_lower_ascii(name)) == wanted.end()) continue;
    nlohmann::ordered_json entry;
    entry["ProcessName"] = util::sanitize_utf8(name);
    entry["Id"] = std::stoll(pid);
    entry["Path"] = executable_of(it->path());
    found.push_back(std::move(entry));
  }
  if (error) throw std::system_error(error, "Cannot read the process table");

  CommandResult result;
  // One match is written as a bare object, several as an array, and none leaves the output empty.
  if (!found.empty()) result.standard_output = dump_json(found.size() == 1 ? found[0] : found, JsonStyle::Compact);
  return result;
}

CommandResult ProcProcesses::end_process(std::int64_t pid) {
  const std::string number = std::to_string(pid);
  // Zero and negative numbers would signal whole process groups; larger ones are no process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return {128, "", "ERROR: The process \"" + number + "\" not found.\n"};
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
    return {0, "SUCCESS: The process with PID " + number + " has been terminated.\n", ""};
  }
  // Saved before the strings below are built, since that may change errno. ESRCH gives 128, like a
  // number out of range; another failure, such as EPERM, gives 1 with the system's reason.
  int failure = errno;
  if (failure == ESRCH) return {128, "", "ERROR: The process \"" + number + "\" not found.\n"};
  return {1, "",
          "ERROR: The process with PID " + number + " could not be terminated.\nReason: " +
              std::generic_category().message(failure) + ".\n"};
}

std::shared_ptr<NamedProcesses> host_named_processes() { return std::make_shared<ProcProcesses>(); }

}  // namespace quorvane::platform
