#pragma once

#include "quorvane/platform/named_processes.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// Answers the process query with a scripted output and each kill with a scripted result
// (success by default); records the names asked for and the pids to be ended.
class FakeNamedProcesses : public platform::NamedProcesses {
 public:
  platform::CommandResult query_answer;
  std::string query_failure;                         // non-empty: the query cannot run
  std::map<std::int64_t, platform::CommandResult> kill_answers;
  std::string kill_failure;                          // non-empty: no kill can run
  std::map<std::int64_t, std::string> kill_failures; // the kill of this pid cannot run, and why
  std::vector<std::vector<std::string>> queries;
  std::vector<std::int64_t> kills;

  platform::CommandResult query(const std::vector<std::string>& names) override {
    queries.push_back(names);
    if (!query_failure.empty()) throw std::runtime_error(query_failure);
    return query_answer;
  }
  platform::CommandResult end_process(std::int64_t pid) override {
    kills.push_back(pid);
    if (!kill_failure.empty()) throw std::runtime_error(kill_failure);
    if (auto failure = kill_failures.find(pid); failure != kill_failures.end()) throw std::runtime_error(failure->second);
    auto found = kill_answers.find(pid);
    return found != kill_answers.end() ? found->second : platform::CommandResult{0, "SUCCESS", ""};
  }
};

}  // namespace quorvane::testing
