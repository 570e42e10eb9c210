#pragma once

#include "quorvane/platform/elevation.h"

#include <stdexcept>

namespace quorvane::testing {

// Answers the administrator check as told and records every elevated start.
class FakeElevation : public platform::Elevation {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };

  bool admin = false;
  bool admin_check_fails = false;
  bool start_answer = true;       // what the system answers to a start
  bool start_unreachable = false;  // the facility itself cannot be reached
  std::vector<Start> starts;

  bool is_admin() const override {
    if (admin_check_fails) throw std::runtime_error("IsUserAnAdmin is not available");
    return admin;
  }
  bool start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    starts.push_back({program, arguments});
    if (start_unreachable) throw std::runtime_error("ShellExecuteW is not available");
    return start_answer;
  }
};

}  // namespace quorvane::testing
