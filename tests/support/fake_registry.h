#pragma once

#include "quorvane/platform/internet_settings.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// One registry key's values in memory (every value held as text), with a journal of the
// changes asked for ("set ProxyEnable=0", "delete ProxyServer") and a value whose reading or
// change fails.
class FakeRegistry : public platform::RegistryValues {
 public:
  std::map<std::string, std::string> values;
  std::string failing_value;  // reading or changing this value fails with "Access is denied."
  std::vector<std::string> journal;

  std::optional<std::string> read_text(std::string_view name) override {
    fail_if_told(name);
    auto found = values.find(std::string(name));
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
  void set_dword(std::string_view name, std::uint32_t data) override {
    journal.push_back("set " + std::string(name) + "=" + std::to_string(data));
    fail_if_told(name);
    values[std::string(name)] = std::to_string(data);
  }
  bool delete_value(std::string_view name) override {
    journal.push_back("delete " + std::string(name));
    fail_if_told(name);
    return values.erase(std::string(name)) > 0;
  }

 private:
  void fail_if_told(std::string_view name) const {
    if (name == failing_value) throw std::runtime_error("Access is denied.");
  }
};

}  // namespace quorvane::testing
