#include "quorvane/platform/config_pipe.h"

#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows/win_support.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace quorvane::platform {

struct ConfigPipe::State {
  std::string name;
  std::string payload;
  win::Handle pipe;
  win::Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  DWORD reader = 0;
  std::thread thread;

  void pipe_server();
  bool connect_reader(OVERLAPPED& overlapped);
};

ConfigPipe::ConfigPipe(const std::string& base_name, std::string payload) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (!s.stop) win::fail("CreateEventW");
  s.name = "\\\\.\\pipe\\" + base_name;
  s.payload = std::move(payload);
  win::CurrentUserOnly security;
  // One instance, created here and now: a pipe of this name made by anybody else first makes
  // this fail instead of letting the child read someone else's configuration.
  s.pipe = win::Handle(CreateNamedPipeW(widen(s.name).c_str(),
                                        PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                                        security.get()));
  if (!s.pipe) win::fail("Cannot create the configuration pipe " + s.name);
}

ConfigPipe::~ConfigPipe() {
  SetEvent(state_->stop.get());
  if (state_->thread.joinable()) state_->thread.join();
}

const std::string& ConfigPipe::name() const { return state_->name; }

void ConfigPipe::serve(std::int64_t reader_pid) {
  if (state_->thread.joinable()) throw std::logic_error("The configuration pipe is served already");
  state_->reader = static_cast<DWORD>(reader_pid);
  state_->thread = std::thread([state = state_.get()] { state->pipe_server(); });
}

// Waits for a client and keeps it only when it is the reader; others are disconnected before
// they receive anything. False when stopped or failed.
bool ConfigPipe::State::connect_reader(OVERLAPPED& overlapped) {
  while (true) {
    ResetEvent(overlapped.hEvent);
    DWORD error = ConnectNamedPipe(pipe.get(), &overlapped) ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_IO_PENDING) {
      DWORD transferred = 0;
      if (!win::await_overlapped(pipe.get(), overlapped, stop.get(), transferred, error)) return false;
    } else if (error != ERROR_SUCCESS && error != ERROR_PIPE_CONNECTED) {
      return false;
    }
    ULONG client = 0;
    if (GetNamedPipeClientProcessId(pipe.get(), &client) && client == reader) return true;
    DisconnectNamedPipe(pipe.get());
    if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return false;
  }
}

void ConfigPipe::State::pipe_server() {
  win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  if (!connect_reader(overlapped)) return;
  std::size_t offset = 0;
  while (offset < payload.size()) {
    ResetEvent(overlapped.hEvent);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(payload.size() - offset, 1u << 30));
    DWORD written = 0;
    DWORD error = WriteFile(pipe.get(), payload.data() + offset, chunk, nullptr, &overlapped) ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) return;
    if (!win::await_overlapped(pipe.get(), overlapped, stop.get(), written, error)) return;
    offset += written;
  }
  // Closing ends the data: the client reads what is buffered and then meets the end.
  pipe.reset();
}

}  // namespace quorvane::platform
