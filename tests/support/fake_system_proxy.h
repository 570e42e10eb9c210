#pragma once

#include "quorvane/platform/system_proxy.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// Records "disable" and "announce_change" in call order; each step fails when given a text.
class FakeSystemProxy : public platform::SystemProxy {
 public:
  std::string disable_failure;
  std::string announce_failure;
  std::vector<std::string> calls;

  void disable() override {
    calls.push_back("disable");
    if (!disable_failure.empty()) throw std::runtime_error(disable_failure);
  }
  void announce_change() override {
    calls.push_back("announce_change");
    if (!announce_failure.empty()) throw std::runtime_error(announce_failure);
  }
};

}  // namespace quorvane::testing
