/*
 * Changes environment variables through set() and unset(), which first record the value found, and
 * restores the recorded values on destruction. The environment belongs to the whole process, so
 * two overlapping objects that touch the same variable must end in reverse order of their
 * creation.
 */
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <map>
#include <optional>
#include <string>

namespace quorvane::testing {

// Sets and unsets environment variables for one test and puts the earlier values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        qputenv(name.c_str(), *value);
      } else {
        qunsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    qputenv(name.c_str(), QByteArray::fromStdString(value));
  }
  void unset(const std::string& name) {
    save(name);
    qunsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // The first record wins: with "old" set to "x" and then "y", the destructor brings back "old".
    // An empty optional means the variable was unset, which differs from set but empty.
    if (saved_.count(name)) return;
    saved_[name] = qEnvironmentVariableIsSet(name.c_str()) ? std::optional(qgetenv(name.c_str())) : std::nullopt;
  }
  std::map<std::string, std::optional<QByteArray>> saved_;
};

}  // namespace quorvane::testing
