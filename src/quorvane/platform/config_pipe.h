#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quorvane::platform {

// Hands one text to one child process without writing it to a file: the child is given
// name() where a file's path would stand, opens it and reads to its end.
//
// Windows: the named pipe \\.\pipe\<base name>, one instance, local clients only, open to the
// current user alone; a client other than the process named to serve() is disconnected before
// it receives a byte. Linux: the FIFO <base name> (mode 0600) in a fresh private folder
// (mode 0700), which only the current user can open.
//
// The pipe exists once the constructor returns, so a child started afterwards always finds it.
// The destructor ends the serving whether or not a reader came, and removes the pipe: no
// thread, handle or file outlives the object.
class ConfigPipe {
 public:
  // Throws std::system_error when the pipe cannot be created.
  ConfigPipe(const std::string& base_name, std::string payload);
  ~ConfigPipe();
  ConfigPipe(const ConfigPipe&) = delete;
  ConfigPipe& operator=(const ConfigPipe&) = delete;

  const std::string& name() const;

  // Starts serving the payload once, on a thread of its own, to the process `reader_pid`.
  void serve(std::int64_t reader_pid);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::platform
