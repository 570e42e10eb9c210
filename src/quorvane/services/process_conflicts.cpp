#include "quorvane/services/process_conflicts.h"

#include "quorvane/logging_utils.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/text.h"

#include <algorithm>

namespace quorvane {

namespace {

using Json = nlohmann::ordered_json;

const Logger logger = get_logger("quorvane.services.process_conflicts");

// The program names whose processes conflict; the query asks for both at once.
const std::vector<std::string> kConflictNames{"v2rayN", "sing-box"};

// A query answer element as a process entry, read as a mapping: objects are what the query
// writes; an empty text or an empty array is an entry without keys, and an array of key/value
// pairs is read as those pairs. Anything else cannot be read and throws.
Json entry_of(const Json& element) {
  Json entry = Json::object();
  for (const auto& [key, value] : util::py_dict_items(element)) {
    if (key.is_string()) entry[key.get<std::string>()] = value;  // other keys can never be asked for
  }
  return entry;
}

// A member as the process entry's readers take it: absent, null and every empty or zero value
// count as not given.
const Json& given(const Json& entry, const char* key) {
  static const Json none;
  auto found = entry.find(key);
  return found == entry.end() || !util::py_truthy(*found) ? none : *found;
}

}  // namespace

ProcessConflicts::ProcessConflicts() : ProcessConflicts(platform::host_named_processes()) {}

ProcessConflicts::ProcessConflicts(std::shared_ptr<platform::NamedProcesses> processes)
    : processes(std::move(processes)) {}

std::vector<Json> ProcessConflicts::_query_processes() const {
  platform::CommandResult answer;
  try {
    answer = processes->query(kConflictNames);
  } catch (const std::exception& error) {
    logger.warning("Failed to inspect process conflicts: %s", error.what());
    return {};
  }
  std::string text = util::strip(util::sanitize_utf8(answer.standard_output));
  if (text.empty()) {
    // Nothing matched, unless the query itself failed and said why.
    std::string error = util::strip(util::sanitize_utf8(answer.standard_error));
    if (answer.exit_code != 0 && !error.empty()) logger.warning("Failed to inspect process conflicts: %s", error);
    return {};
  }

  Json payload;
  try {
    payload = Json::parse(text);
  } catch (const Json::parse_error& error) {
    logger.warning("Failed to parse process conflict payload: %s", error.what());
    return {};
  }
  // One matching process comes as a bare object rather than a list of one.
  Json elements = payload.is_array() ? payload : Json::array({payload});
  std::vector<Json> entries;
  for (const auto& element : elements) entries.push_back(entry_of(element));
  return entries;
}

std::vector<ConflictRecord> ProcessConflicts::_collect_conflicts(const std::filesystem::path&) const {
  std::vector<ConflictRecord> records;
  for (const auto& entry : _query_processes()) {
    ConflictRecord record;
    const Json& id = given(entry, "Id");
    const Json& name_value = given(entry, "ProcessName");
    const Json& path_value = given(entry, "Path");
    record.pid = id.is_null() ? 0 : util::py_int(id);
    record.name = name_value.is_null() ? "" : util::py_str(name_value);
    record.path = path_value.is_null() ? "" : util::py_str(path_value);
    std::string name = util::to_lower_ascii(record.name);
    std::string pid = std::to_string(record.pid);
    if (name == "v2rayn") {
      record.display = "v2rayN (PID " + pid + ")";
    } else if (name == "sing-box") {
      record.display = "sing-box (PID " + pid + ")" + (record.path.empty() ? "" : " from " + record.path);
    } else {
      continue;
    }
    records.push_back(std::move(record));
  }
  // v2rayN restarts its own core, so it goes first; each group keeps the query's order.
  std::stable_sort(records.begin(), records.end(), [](const ConflictRecord& a, const ConflictRecord& b) {
    return util::to_lower_ascii(a.name) == "v2rayn" && util::to_lower_ascii(b.name) != "v2rayn";
  });
  return records;
}

std::pair<std::vector<std::string>, std::vector<std::string>> ProcessConflicts::terminate_tun_conflicts(
    const std::filesystem::path& expected_singbox_path) const {
  std::vector<std::string> terminated;
  std::vector<std::string> failed;
  for (const auto& record : _collect_conflicts(expected_singbox_path)) {
    if (record.pid <= 0) {
      failed.push_back(record.display);
      continue;
    }
    std::string message;
    try {
      platform::CommandResult result = processes->end_process(record.pid);
      if (result.exit_code == 0) {
        terminated.push_back(record.display);
        continue;
      }
      // The reason is on standard error when there is one there, else on standard output.
      std::string error = util::sanitize_utf8(result.standard_error);
      message = util::strip(!error.empty() ? error : util::sanitize_utf8(result.standard_output));
    } catch (const std::exception& error) {
      // A kill that cannot run or outlives its limit leaves the process as it was.
      message = error.what();
    }
    logger.warning("Failed to terminate conflict %s: %s", record.display, message);
    failed.push_back(record.display);
  }
  return {std::move(terminated), std::move(failed)};
}

}  // namespace quorvane
