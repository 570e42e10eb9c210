#pragma once

// The program's log: named loggers that all end in one root logger (threshold INFO), which
// writes each line to standard error and to a rotating log file in the runtime folder.
// Line: "YYYY-MM-DD HH:MM:SS [LEVEL] name: message" in local time; a failure's report follows.

#include <QString>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane {

struct AppPaths;

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

namespace log_detail {

// printf-style arguments as text: %s and %d take any argument, %% is a percent sign.
std::string arg_text(std::string_view value);
std::string arg_text(const QString& value);
std::string arg_text(const std::filesystem::path& value);
std::string arg_text(bool value);
std::string arg_text(double value);
inline std::string arg_text(const char* value) { return value ? std::string(value) : "None"; }
inline std::string arg_text(const std::string& value) { return value; }
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string arg_text(T value) {
  return std::to_string(value);
}

std::string format(std::string_view pattern, const std::string* args, std::size_t count);

}  // namespace log_detail

// One output of the root logger. Each writes whole lines under a lock of its own.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void write_line(const std::string& line) = 0;
};

// Writes lines to a file that is rotated like Python's RotatingFileHandler: before a line that
// would bring the file to `max_bytes` or more, the backups shift (.4 -> .5 ... .1 -> .2), the log
// becomes .1 and a new file starts.
class RotatingFileHandler : public LogHandler {
 public:
  RotatingFileHandler(std::filesystem::path file, std::uintmax_t max_bytes, int backup_count);
  ~RotatingFileHandler() override;
  void write_line(const std::string& line) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  template <typename... A>
  void debug(std::string_view pattern, const A&... args) const { log(LogLevel::Debug, nullptr, pattern, args...); }
  template <typename... A>
  void info(std::string_view pattern, const A&... args) const { log(LogLevel::Info, nullptr, pattern, args...); }
  template <typename... A>
  void warning(std::string_view pattern, const A&... args) const { log(LogLevel::Warning, nullptr, pattern, args...); }
  template <typename... A>
  void error(std::string_view pattern, const A&... args) const { log(LogLevel::Error, nullptr, pattern, args...); }
  template <typename... A>
  void critical(std::string_view pattern, const A&... args) const { log(LogLevel::Critical, nullptr, pattern, args...); }

  // A record followed by the failure's report (its type and text).
  template <typename... A>
  void log(LogLevel level, const std::exception_ptr& failure, std::string_view pattern, const A&... args) const {
    if (!enabled(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write(level, failure, std::string(pattern));
    } else {
      const std::string texts[] = {log_detail::arg_text(args)...};
      write(level, failure, log_detail::format(pattern, texts, sizeof...(A)));
    }
  }

  static bool enabled(LogLevel level);

 private:
  void write(LogLevel level, const std::exception_ptr& failure, const std::string& message) const;
  std::string name_;
};

// The logger of a dotted name; loggers are cheap, components keep one as a static or a member.
Logger get_logger(std::string name);

// Attaches an output to the root logger (for start-up and tests).
void add_root_handler(std::shared_ptr<LogHandler> handler);
// Removes every output (tests only).
void reset_root_handlers();
void set_root_threshold(LogLevel level);

// Creates the runtime folders, then, unless the root has outputs already, sets the threshold to
// INFO and attaches standard error and the rotating "quorvane.log" (1,000,000 bytes, 5 backups).
// Never throws: folders that cannot be made are logged, and a log file that cannot be opened
// leaves standard error as the only output (said once on standard error).
void configure_logging(const AppPaths& paths);

// Makes the last-resort handler of uncaught failures log them at CRITICAL on
// "quorvane.unhandled" as "Unhandled exception", then report them on standard error.
void install_exception_logging();

// The uncaught-failure path itself: logs and reports one failure.
void log_unhandled(const std::exception_ptr& failure);

}  // namespace quorvane
