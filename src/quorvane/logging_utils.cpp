/*
 * Formats log lines and sends them to the outputs of one process-wide root, in the style of
 * Python's logging. Logger::write builds a line and passes it to each handler registered in the
 * root; configure_logging installs standard error and a rotating file. Until a handler is
 * registered, lines go nowhere. The root's mutex guards the threshold and the handler list, while
 * each handler here has its own lock for its output. install_exception_logging routes uncaught
 * failures into the same path.
 */
#include "quorvane/logging_utils.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/errors.h"
#include "quorvane/paths.h"
#include "quorvane/platform/files.h"
#include "quorvane/util/qt_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane {

namespace log_detail {

std::string arg_text(std::string_view value) { return std::string(value); }
std::string arg_text(const QString& value) { return value.toStdString(); }
std::string arg_text(const fs::path& value) { return util::path_text(value); }
std::string arg_text(bool value) { return value ? "True" : "False"; }
std::string arg_text(double value) {
  std::ostringstream out;
  // Seventeen significant digits are enough to read the same double back; the price is that 0.1
  // appears as 0.10000000000000001.
  out.precision(17);
  out << value;
  return out.str();
}

// The arguments are already text, so %s, %d and %r do the same. "%s of %d, 5%%" with "2" and "7"
// gives "2 of 7, 5%". With too few arguments the leftover specifier stays in the line, surplus
// ones are dropped, and nothing here throws over a mismatch.
std::string format(std::string_view pattern, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      char spec = pattern[i + 1];
      if (spec == '%') {
        out += '%';
        ++i;
        continue;
      }
      if ((spec == 's' || spec == 'd' || spec == 'r') && next < count) {
        out += args[next++];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace log_detail

namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  // Reached only by a value outside the enumeration.
  return "NOTSET";
}

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  // Windows takes the result first and POSIX takes it last. Both fill our own structure, where
  // std::localtime would share one between threads.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

class StderrHandler : public LogHandler {
 public:
  void write_line(const std::string& line) override {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

struct Root {
  std::mutex mutex;
  LogLevel threshold = LogLevel::Warning;  // Python's root default until configured
  std::vector<std::shared_ptr<LogHandler>> handlers;
};

// Built on first use, so code that logs during static initialisation finds it ready whatever the
// order of the source files.
Root& root() {
  static Root instance;
  return instance;
}

// Writes straight to standard error: reporting through a logger would lead back to the handler
// that has just failed.
void describe_logging_error(const char* what) {
  std::fprintf(stderr, "--- Logging error ---\n%s\n", what);
  std::fflush(stderr);
}

}  // namespace

struct RotatingFileHandler::State {
  std::mutex mutex;
  fs::path file;
  std::uintmax_t max_bytes;
  int backup_count;
  // Null after a rotation that failed before reopening; write_line then tries to open the file
  // again.
  std::FILE* stream = nullptr;

  // Only a plain file of its own: a link is not followed and a FIFO does not hold the start.
  void open() {
    try {
      stream = platform::open_plain_file_for_append(file);
    } catch (const platform::NotAPlainFile&) {
      throw std::runtime_error("Cannot open log file " + util::path_text(file) + ": not a plain file");
    } catch (const fs::filesystem_error& error) {
      throw std::runtime_error("Cannot open log file " + util::path_text(file) + ": " + error.code().message());
    }
  }

  // += joins without a separator and gives "quorvane.log.1", where / would name an entry inside a
  // folder.
  fs::path backup(int n) const {
    fs::path name = file;
    return name += "." + std::to_string(n);
  }

  // Works from the oldest backup down so that no rename meets a file still needed. With five
  // backups, .4 replaces .5, then .3 moves to .4, and so on until the log itself becomes .1. The
  // stream is closed first because Windows generally refuses to rename an open file.
  void rotate() {
    if (stream) {
      std::fclose(stream);
      stream = nullptr;
    }
    for (int n = backup_count - 1; n >= 1; --n) {
      if (fs::exists(backup(n))) {
        fs::remove(backup(n + 1));
        fs::rename(backup(n), backup(n + 1));
      }
    }
    // Needed when backup_count is 1: the loop does not run then, and the old .1 is still there.
    fs::remove(backup(1));
    if (fs::exists(file)) fs::rename(file, backup(1));
    open();
  }
};

// Opens the file at once, so an unusable one throws here, where configure_logging can fall back to
// standard error, and not at the first line.
RotatingFileHandler::RotatingFileHandler(fs::path file, std::uintmax_t max_bytes, int backup_count)
    : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  state_->max_bytes = max_bytes;
  state_->backup_count = backup_count;
  state_->open();
}

RotatingFileHandler::~RotatingFileHandler() {
  if (state_->stream) std::fclose(state_->stream);
}

void RotatingFileHandler::write_line(const std::string& line) {
  std::lock_guard lock(state_->mutex);
  try {
    if (!state_->stream) state_->open();
    // An append stream may report position 0 before its first write, so the size is read only
    // after moving to the end.
    std::fseek(state_->stream, 0, SEEK_END);
    long size = std::ftell(state_->stream);
    // Rotates before the write, so the file stays below the limit unless a single line is that
    // long. At 999,950 bytes with a limit of 1,000,000, a line of 50 bytes rotates and one of 49
    // does not. A limit of 0 turns rotation off.
    if (state_->max_bytes > 0 && size >= 0 && static_cast<std::uintmax_t>(size) + line.size() >= state_->max_bytes) {
      state_->rotate();
    }
    if (std::fwrite(line.data(), 1, line.size(), state_->stream) != line.size() || std::fflush(state_->stream) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot write log file");
    }
  } catch (const std::exception& e) {
    // Failures to write end here, so a full disk does not break the code that logs.
    describe_logging_error(e.what());
  }
}

bool Logger::enabled(LogLevel level) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(level) >= static_cast<int>(r.threshold);
}

// Does not test the threshold itself. The handler list is copied under the lock and used after it
// is released, so a slow disk does not hold up the root, and the shared pointers keep a handler
// alive if reset_root_handlers runs meanwhile.
void Logger::write(LogLevel level, const std::exception_ptr& failure, const std::string& message) const {
  std::string line = local_timestamp() + " [" + level_name(level) + "] " + name_ + ": " + message + "\n";
  if (failure) line += failure_report(failure) + "\n";
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    Root& r = root();
    std::lock_guard lock(r.mutex);
    handlers = r.handlers;
  }
  for (auto& handler : handlers) handler->write_line(line);
}

Logger get_logger(std::string name) { return Logger(std::move(name)); }

void add_root_handler(std::shared_ptr<LogHandler> handler) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  r.handlers.push_back(std::move(handler));
}

void reset_root_handlers() {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  r.handlers.clear();
}

void set_root_threshold(LogLevel level) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  r.threshold = level;
}

void configure_logging(const AppPaths& paths) {
  // A runtime folder that cannot hold the log must not stop the program: the folders' failure
  // is logged once an output exists, and without the file the log goes to standard error.
  std::exception_ptr folder_failure;
  try {
    paths.ensure();
  } catch (const std::exception&) {
    folder_failure = std::current_exception();
  }
  Root& r = root();
  bool configured = false;
  {
    std::lock_guard lock(r.mutex);
    // Any handler already present counts as configured: its outputs and the threshold are then
    // left alone, so a repeated call adds no second set.
    configured = !r.handlers.empty();
    if (!configured) r.threshold = LogLevel::Info;
  }
  if (!configured) {
    std::vector<std::shared_ptr<LogHandler>> outputs{std::make_shared<StderrHandler>()};
    try {
      // One current file of up to about 1 MB and five backups, so roughly 6 MB in total.
      outputs.push_back(std::make_shared<RotatingFileHandler>(paths.logs_dir / "quorvane.log", 1'000'000, 5));
    } catch (const std::exception& error) {
      describe_logging_error((std::string(error.what()) + "\nLogging to standard error only.").c_str());
    }
    std::lock_guard lock(r.mutex);
    r.handlers = std::move(outputs);
  }
  if (folder_failure) get_logger("quorvane").log(LogLevel::Warning, folder_failure, "Cannot create the runtime folders");
}

void log_unhandled(const std::exception_ptr& failure) {
  get_logger("quorvane.unhandled").log(LogLevel::Critical, failure, "Unhandled exception");
  // Then the default report, as an uncaught failure would have given it.
  std::cerr << "Uncaught failure: " << failure_report(failure) << std::endl;
}

namespace {
std::terminate_handler previous_terminate = nullptr;

// There is no current exception when std::terminate was called for another reason, and then
// nothing is logged. std::abort covers a missing earlier handler and one that returns, since a
// terminate handler must not return.
[[noreturn]] void terminate_with_log() {
  if (std::exception_ptr failure = std::current_exception()) {
    get_logger("quorvane.unhandled").log(LogLevel::Critical, failure, "Unhandled exception");
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}
}  // namespace

void install_exception_logging() {
  std::terminate_handler current = std::set_terminate(terminate_with_log);
  // On a second call the current handler is already ours. Storing it as the previous one would
  // make terminate_with_log call itself without end.
  if (current != terminate_with_log) previous_terminate = current;
  async::set_unhandled_hook([](std::exception_ptr failure) { log_unhandled(failure); });
}

}  // namespace quorvane
