#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::platform {

// The reading end of one of a child's output pipes. A read blocks until data arrives, the
// stream ends or interrupt() is called; only one thread reads at a time.
class OutputStream {
 public:
  struct State;
  explicit OutputStream(std::unique_ptr<State> state);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Up to `size` bytes; 0 at the end of the stream, and from the moment it was interrupted.
  std::size_t read(char* buffer, std::size_t size);
  // Makes a waiting read and every later one return 0. Callable from any thread.
  void interrupt();

 private:
  std::unique_ptr<State> state_;
};

// A child process without a console window, with the program's environment. Its standard
// input reads nothing; its standard output and standard error are pipes to this program; it
// inherits nothing else. It never outlives the program: on Linux it is killed when the program
// ends in any way, on Windows it belongs to a job that is killed when the program ends.
class ChildProcess {
 public:
  // Starts `program` with `arguments` (after the program itself) in `working_folder`.
  // Throws std::system_error carrying the operating system's error when the child cannot be
  // started, a missing program included.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& working_folder);
  // Kills a child that still runs and waits for its end.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::int64_t pid() const;
  bool has_exited();
  // Waits at most `limit` for the child's end; whether it has ended.
  bool wait_for_exit(std::chrono::milliseconds limit);
  // Ends the child at once (SIGKILL; TerminateProcess with exit code 1). Nothing happens when
  // it has ended already; throws std::system_error when the system refuses.
  void kill();

  OutputStream& standard_output();
  OutputStream& standard_error();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::platform
