#include "quorvane/services/process_conflicts.h"

#include "quorvane/logging_utils.h"
#include "quorvane/util/json_writer.h"
#include "quorvane/util/text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvane {

namespace {

using Json = nlohmann::ordered_json;

const Logger logger = get_logger("quorvane.services.process_conflicts");

// The program names whose processes conflict; the query asks for both at once.
const std::vector<std::string> kConflictNames{"v2rayN", "sing-box"};

std::string json_text(const Json& value) { return dump_json(value, JsonStyle::OneLine); }

// A query answer element as a process entry. Objects are what the query writes; an empty text
// or an empty array is an entry without keys, and an array of key/value pairs is read as
// those pairs. Anything else is an answer we cannot read.
Json entry_of(const Json& element) {
  if (element.is_object()) return element;
  if (element.is_string() && element.get_ref<const std::string&>().empty()) return Json::object();
  if (element.is_array()) {
    Json entry = Json::object();
    for (const auto& pair : element) {
      if (!pair.is_array() || pair.size() != 2) throw std::invalid_argument("Unexpected process entry: " + json_text(element));
      if (pair[0].is_string()) entry[pair[0].get<std::string>()] = pair[1];
    }
    return entry;
  }
  throw std::invalid_argument("Unexpected process entry: " + json_text(element));
}

const Json& member(const Json& entry, const char* key) {
  static const Json none;
  auto found = entry.find(key);
  return found == entry.end() ? none : *found;
}

// A decimal integer with an optional sign and white space around it.
std::int64_t integer_of_text(const std::string& raw) {
  std::string text = util::strip(raw);
  std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  bool digits = text.size() > start &&
                std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) throw std::invalid_argument("Invalid process id: " + json_text(raw));
  try {
    return std::stoll(text);
  } catch (const std::out_of_range&) {
    throw std::invalid_argument("Invalid process id: " + json_text(raw));
  }
}

// The entry's "Id" as a number: numbers truncated toward zero, decimal texts parsed, true is 1;
// missing, null, false and the empty text are 0. Any other value is an error.
std::int64_t pid_of(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::invalid_argument("Invalid process id: " + json_text(value));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double number = std::trunc(value.get<double>());
    if (!(number >= -9.2e18 && number <= 9.2e18)) throw std::invalid_argument("Invalid process id: " + json_text(value));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() ? 0 : integer_of_text(text);
  }
  throw std::invalid_argument("Invalid process id: " + json_text(value));
}

// Texts as they stand; missing and null are empty; any other value is its JSON text.
std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json_text(value);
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
  if (text.empty()) return {};  // no process matched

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
    record.pid = pid_of(member(entry, "Id"));
    record.name = text_of(member(entry, "ProcessName"));
    record.path = text_of(member(entry, "Path"));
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
    platform::CommandResult result = processes->end_process(record.pid);
    if (result.exit_code == 0) {
      terminated.push_back(record.display);
      continue;
    }
    // The reason is on standard error when there is one there, else on standard output.
    std::string error = util::sanitize_utf8(result.standard_error);
    std::string message = util::strip(!error.empty() ? error : util::sanitize_utf8(result.standard_output));
    logger.warning("Failed to terminate conflict %s: %s", record.display, message);
    failed.push_back(record.display);
  }
  return {std::move(terminated), std::move(failed)};
}

}  // namespace quorvane
